// The address graph endpoints: the upstream and the downstream tree of one
// address, each as a network and as Sankey diagram data.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "analysis/addressTree.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "base/log.hpp"
#include "analysis/sankey.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// Sent, with the limit as its value, only on a tree that maxTreeEdges cut
// short, so every other answer stays as it was.
constexpr std::string_view kTruncatedHeader = "X-Tree-Truncated";

// The path variable, already percent-decoded: "%75ndefined" arrives as "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

// The value of the first "steps" parameter of the query when it is a positive
// integer (digits only; one too large for a machine word counts as the
// largest); 0, no limit, otherwise.
std::int64_t stepsParameter(const Request& r) {
    std::string_view query = r.parsedTarget().rawQuery;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) != "steps") continue;
        if (eq == std::string_view::npos) return 0;
        const std::string_view text = pair.substr(eq + 1);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
        return ec == std::errc{} && end == text.data() + text.size() && n > 0 ? n : 0;
    }
    return 0;
}

// The tree the request asks for, or nothing after "not valid address".
bool treeFor(const ApiContext& api, Response& w, const Request& r, TreeDirection direction, AddressTree& tree) {
    if (ipFilter(api.clients, w, r)) return false;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return false;
    }
    tree = addressTree(*api.store, address, direction,
                       TreeLimits{.steps = stepsParameter(r), .maxEdges = api.maxTreeEdges});
    if (tree.truncated) {
        w.setHeader(kTruncatedHeader, std::to_string(api.maxTreeEdges));
        w.setHeader("Access-Control-Expose-Headers", kTruncatedHeader);
    }
    return true;
}

void networkAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    AddressTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    w.write(jsonBody(tree.network));
}

void sankeyAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    AddressTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    consoleLine("network generated");
    const SankeyModel sankey = sankeyOf(tree.network);
    consoleLine("Sankey generated");
    w.write(jsonBody(sankey));
}

}  // namespace

void AddressNetwork(const ApiContext& api, Response& w, const Request& r) {
    networkAnswer(api, w, r, TreeDirection::Upstream);
}

void AddressSankey(const ApiContext& api, Response& w, const Request& r) {
    sankeyAnswer(api, w, r, TreeDirection::Upstream);
}

void AddressDownstream(const ApiContext& api, Response& w, const Request& r) {
    networkAnswer(api, w, r, TreeDirection::Downstream);
}

void AddressDownstreamSankey(const ApiContext& api, Response& w, const Request& r) {
    sankeyAnswer(api, w, r, TreeDirection::Downstream);
}

}  // namespace chainflow
