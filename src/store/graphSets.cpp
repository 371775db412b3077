#include "store/graphSets.hpp"

#include <functional>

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

std::size_t EdgeSet::KeyHash::operator()(const Key& key) const {
    const double label = key.label == 0 ? 0.0 : key.label;  // 0 and -0 are one label
    std::size_t h = std::hash<std::string>{}(key.from);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.to));
    mix(std::hash<double>{}(label));
    mix(std::hash<std::int64_t>{}(key.blockHeight));
    return h;
}

}  // namespace chainflow
