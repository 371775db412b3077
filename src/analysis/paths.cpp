#include "analysis/paths.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/documentStore.hpp"
#include "store/graphSets.hpp"

namespace chainflow {

namespace {

using Distances = std::unordered_map<std::string, int>;

// The forward search: dF of every value within `steps` of `from`, and the
// edges out of each distance level, level k holding the edges whose source is
// k away, in natural order.
struct Forward {
    Distances distance;
    std::vector<std::vector<EdgeModel>> edgesOutOf;
};

Forward searchForward(const ChainStore& store, const std::string& from, int steps) {
    Forward forward;
    forward.distance.emplace(from, 0);
    std::vector<std::string> level{from};
    for (int k = 0; k < steps && !level.empty(); ++k) {
        Result<std::vector<EdgeModel>> read = findAllIn<EdgeModel>(store.edges(), "from", level);
        check(read.error);
        std::vector<std::string> next;
        for (const EdgeModel& e : read.value)
            if (forward.distance.try_emplace(e.To, k + 1).second) next.push_back(e.To);
        forward.edgesOutOf.push_back(std::move(read.value));
        level = std::move(next);
    }
    return forward;
}

// The backward search: dT of the values that can lie on a walk of at most
// `steps` edges, those with dF(w) + dT(w) <= steps. Every value on a shortest
// way from such a value to `to` is such a value too, so leaving the others
// out changes no distance the listing asks for, and keeps the search inside
// what the forward search reached. A listed edge's target is at most
// steps - 1 from `to`.
Distances searchBackward(const ChainStore& store, const std::string& to, int steps, const Distances& forward) {
    Distances distance{{to, 0}};
    std::vector<std::string> level{to};
    for (int k = 0; k + 1 < steps && !level.empty(); ++k) {
        Result<std::vector<EdgeModel>> read = findAllIn<EdgeModel>(store.edges(), "to", level);
        check(read.error);
        std::vector<std::string> next;
        for (const EdgeModel& e : read.value) {
            const auto f = forward.find(e.From);
            if (f == forward.end() || f->second + k + 1 > steps) continue;
            if (distance.try_emplace(e.From, k + 1).second) next.push_back(e.From);
        }
        level = std::move(next);
    }
    return distance;
}

// The stored nodes of the listed edges' ends after the node of `from`, in
// order of first appearance, source before target, from one read.
void addEndNodes(const ChainStore& store, const std::string& from, NetworkModel& network) {
    NodeSet shown;
    (void)shown.insert(network.Nodes->front());
    std::unordered_set<std::string> seen{from};
    std::vector<std::string> ends;
    for (const EdgeModel& e : *network.Edges)
        for (const std::string* end : {&e.From, &e.To})
            if (seen.insert(*end).second) ends.push_back(*end);

    Result<std::vector<NodeModel>> read = findEachIn<NodeModel>(store.nodes(), "id", ends);
    check(read.error);
    std::unordered_map<std::string, NodeModel> stored;
    for (NodeModel& n : read.value) stored.try_emplace(n.Id, std::move(n));  // the first of its id in natural order
    for (const std::string& end : ends) {
        auto found = stored.find(end);
        if (found != stored.end() && shown.insert(found->second)) network.Nodes->push_back(std::move(found->second));
    }
}

}  // namespace

NetworkModel pathsBetween(const ChainStore& store, std::string_view from, std::string_view to, int steps) {
    bool truncated = false;
    return pathsBetween(store, from, to, steps, 0, truncated);
}

NetworkModel pathsBetween(const ChainStore& store, std::string_view fromView, std::string_view toView, int steps,
                          std::int64_t maxEdges, bool& truncated) {
    truncated = false;
    const std::string from(fromView);
    const std::string to(toView);
    NetworkModel network;
    Result<NodeModel> self = findOne<NodeModel>(store.nodes(), Filter().eq("id", from));
    check(self.error);
    append(network.Nodes, std::move(self.value));

    const Forward forward = searchForward(store, from, steps);
    if (!forward.distance.count(to)) return network;
    const Distances backward = searchBackward(store, to, steps, forward.distance);

    EdgeSet gathered;
    std::size_t listed = 0;
    for (std::size_t k = 0; k < forward.edgesOutOf.size() && !truncated; ++k)
        for (const EdgeModel& e : forward.edgesOutOf[k]) {
            const auto t = backward.find(e.To);
            if (t == backward.end() || static_cast<int>(k) + 1 + t->second > steps) continue;
            if (gathered.contains(e)) continue;
            if (maxEdges > 0 && listed >= static_cast<std::size_t>(maxEdges)) {
                truncated = true;
                logLine("path from " + from + " to " + to + " stopped at maxTreeEdges " + std::to_string(maxEdges));
                break;
            }
            (void)gathered.insert(e);
            append(network.Edges, e);
            ++listed;
        }
    if (network.Edges) addEndNodes(store, from, network);
    return network;
}

}  // namespace chainflow
