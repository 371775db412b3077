// The connection endpoint: every stored edge on a short walk from one address
// to another.
#include "api/pathEndpoint.hpp"

#include <string_view>

#include "analysis/paths.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// The path variables arrive percent-decoded: "%75ndefined" is "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

}  // namespace

int pathSteps(std::string_view query) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) != "steps") continue;
        const std::string_view digits = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (digits.empty()) return kPathStepsDefault;
        int value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return kPathStepsDefault;
            // Held at most one above the limit, so any length of digits fits.
            value = value * 10 + (c - '0');
            if (value > kPathStepsMost) value = kPathStepsMost + 1;
        }
        if (value == 0) return kPathStepsDefault;
        return value > kPathStepsMost ? kPathStepsMost : value;
    }
    return kPathStepsDefault;
}

void Path(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::string_view from = r.var("from");
    const std::string_view to = r.var("to");
    if (isUndefined(from) || isUndefined(to)) {
        w.write(kNotValidAddress);
        return;
    }
    w.write(jsonBody(pathsBetween(*api.store, from, to, pathSteps(r.parsedTarget().rawQuery))));
}

}  // namespace chainflow
