/*
 * Tells whether a node or an edge is already in a collection, by scanning a list or by probing a
 * hash set; both edge tests build EdgeSet::key, so they agree on equality.
 */
#include "store/graphSets.hpp"

namespace chainflow {

bool nodeInNodes(const std::vector<NodeModel>& nodes, const NodeModel& node) {
    for (const NodeModel& n : nodes)
        if (n.Id == node.Id) return true;
    return false;
}

bool edgeInEdges(const std::vector<EdgeModel>& edges, const EdgeModel& edge) {
    const EdgeSet::Key key = EdgeSet::key(edge);
    for (const EdgeModel& e : edges)
        if (EdgeSet::key(e) == key) return true;
    return false;
}

bool EdgeSet::insert(const EdgeModel& edge) { return keys_.insert(key(edge)).second; }

bool EdgeSet::contains(const EdgeModel& edge) const { return keys_.count(key(edge)) != 0; }

}  // namespace chainflow
