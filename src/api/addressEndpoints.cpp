// The address graph endpoints: the upstream and the downstream tree of one
// address, each as a network and as Sankey diagram data.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "analysis/addressTree.hpp"
#include "analysis/timeOrderedTrace.hpp"
#include "analysis/sankey.hpp"
#include "api/compactJson.hpp"
#include "api/ipFilter.hpp"
#include "api/queryParameter.hpp"
#include "api/serverRoutes.hpp"
#include "api/timeOrder.hpp"
#include "base/log.hpp"

namespace chainflow {

namespace {

// Sent, with the limit as its value, only on a tree that maxTreeEdges cut
// short, so every other answer stays as it was.
constexpr std::string_view kTruncatedHeader = "X-Tree-Truncated";

// The value of the first "steps" parameter of the query when it is a positive
// integer (digits only; one too large for a machine word counts as the
// largest); 0, no limit, otherwise.
std::int64_t stepsParameter(const Request& r) {
    const auto text = firstParameter(r.parsedTarget().rawQuery, "steps");
    const auto n = text ? digitsValue(*text, std::numeric_limits<std::int64_t>::max()) : std::nullopt;
    return n ? static_cast<std::int64_t>(*n) : 0;
}

// The tree the request asks for, or nothing after "not valid address".
bool treeFor(const ApiContext& api, Response& w, const Request& r, TreeDirection direction, CompactTree& tree) {
    if (refusesClient(api.clients, w, r)) return false;
    const std::string_view address = r.var("address");
    if (answeredNotValid(w, {address})) return false;
    const TreeLimits limits{.steps = stepsParameter(r), .maxEdges = api.maxTreeEdges, .maxTraceLines = api.maxTraceLines};
    tree = timeOrderAsked(r.parsedTarget().rawQuery) ? timeOrderedTree(*api.store, address, direction, limits)
                                                     : compactTree(*api.store, address, direction, limits);
    if (tree.truncated) {
        w.setHeader(kTruncatedHeader, std::to_string(api.maxTreeEdges));
        w.setHeader("Access-Control-Expose-Headers", kTruncatedHeader);
    }
    return true;
}

void networkAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    CompactTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    w.write(networkBody(tree));
}

void sankeyAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    CompactTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    const bool quiet = timeOrderAsked(r.parsedTarget().rawQuery);  // time-ordered answers print nothing
    if (!quiet) consoleLine("network generated");
    const CompactSankey sankey = sankeyOf(tree);
    if (!quiet) consoleLine("Sankey generated");
    w.write(sankeyBody(tree.texts, sankey));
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
