// The connection endpoint: every stored edge on a short walk from one address
// to another.
#include "api/pathEndpoint.hpp"

#include <string_view>

#include "analysis/paths.hpp"
#include "analysis/timeOrderedTrace.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/queryParameter.hpp"
#include "api/serverRoutes.hpp"
#include "api/timeOrder.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// The path variables arrive percent-decoded: "%75ndefined" is "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

}  // namespace

int pathSteps(std::string_view query) {
    const auto text = firstParameter(query, "steps");
    const auto n = text ? digitsValue(*text, kPathStepsMost) : std::nullopt;
    return n && *n > 0 ? static_cast<int>(*n) : kPathStepsDefault;
}

void Path(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::string_view from = r.var("from");
    const std::string_view to = r.var("to");
    if (isUndefined(from) || isUndefined(to)) {
        w.write(kNotValidAddress);
        return;
    }
    const std::string_view query = r.parsedTarget().rawQuery;
    const int steps = pathSteps(query);
    w.write(jsonBody(timeOrderAsked(query) ? timeOrderedPaths(*api.store, from, to, steps)
                                           : pathsBetween(*api.store, from, to, steps)));
}

}  // namespace chainflow
