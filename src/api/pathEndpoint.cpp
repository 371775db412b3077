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

int pathSteps(std::string_view query) {
    const auto text = firstParameter(query, "steps");
    const auto n = text ? digitsValue(*text, kPathStepsMost) : std::nullopt;
    return n && *n > 0 ? static_cast<int>(*n) : kPathStepsDefault;
}

void Path(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    const std::string_view from = r.var("from");
    const std::string_view to = r.var("to");
    if (answeredNotValid(w, {from, to})) return;
    const std::string_view query = r.parsedTarget().rawQuery;
    const int steps = pathSteps(query);
    bool truncated = false;
    const NetworkModel paths = timeOrderAsked(query)
                                   ? timeOrderedPaths(*api.store, from, to, steps, api.maxTreeEdges, truncated)
                                   : pathsBetween(*api.store, from, to, steps, api.maxTreeEdges, truncated);
    if (truncated) {
        // As a tree that maxTreeEdges cut: the limit in a header a page on another origin may read.
        w.setHeader("X-Tree-Truncated", std::to_string(api.maxTreeEdges));
        w.setHeader("Access-Control-Expose-Headers", "X-Tree-Truncated");
    }
    w.write(jsonBody(paths));
}

}  // namespace chainflow
