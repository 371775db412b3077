// graphSets: the in-memory identity of graph nodes and edges, as list scans
// and as hash sets for lists that grow. A node is its Id; an edge is its From,
// To, Label (as a number: 0 equals -0, NaN equals nothing) and BlockHeight,
// neither Txid nor Arrows.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/models.hpp"

namespace chainflow {

// True when `nodes` holds a node with the same Id. A scan.
bool nodeInNodes(const std::vector<NodeModel>& nodes, const NodeModel& node);

// True when `edges` holds an edge with the same identity as `edge`. A scan.
bool edgeInEdges(const std::vector<EdgeModel>& edges, const EdgeModel& edge);

// The identities of nodeInNodes as a hash set.
class NodeSet {
public:
    // Adds `node`'s identity; false when it was already there.
    bool insert(const NodeModel& node) { return ids_.insert(node.Id).second; }
    bool contains(const NodeModel& node) const { return ids_.count(node.Id) != 0; }

private:
    std::unordered_set<std::string> ids_;
};

// The identities of edgeInEdges as a hash set.
class EdgeSet {
public:
    // Adds `edge`'s identity; false when it was already there. An edge whose
    // Label is NaN equals nothing, so it is always added.
    bool insert(const EdgeModel& edge);
    bool contains(const EdgeModel& edge) const;

    struct Key {
        std::string from;
        std::string to;
        double label;
        std::int64_t blockHeight;
        bool operator==(const Key& other) const {
            return label == other.label && blockHeight == other.blockHeight && from == other.from &&
                   to == other.to;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    static Key key(const EdgeModel& edge) { return {edge.From, edge.To, edge.Label, edge.BlockHeight}; }

private:
    std::unordered_set<Key, KeyHash> keys_;
};

}  // namespace chainflow
