// graphSets: the in-memory identity of graph nodes and edges, as list scans
// and as hash sets for lists that grow. A node is its Id; an edge is its From,
// To, Label (as a number: 0 equals -0, NaN equals nothing) and BlockHeight,
// neither Txid nor Arrows.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/models.hpp"

namespace chainflow {

// The identity of an edge whose ends are End: texts, or numbers that stand
// for texts one to one. Equal when the ends, the Label as a number and the
// BlockHeight are; so 0 equals -0 and a NaN label equals nothing.
template <class End>
struct EdgeIdentity {
    End from{};
    End to{};
    double label = 0;
    std::int64_t blockHeight = 0;

    bool operator==(const EdgeIdentity& other) const {
        return label == other.label && blockHeight == other.blockHeight && from == other.from && to == other.to;
    }
};

// A hash of an EdgeIdentity from the hashes of its ends; 0 and -0 hash alike.
inline std::size_t edgeIdentityHash(std::uint64_t fromHash, std::uint64_t toHash, double label,
                                    std::int64_t blockHeight) {
    const double number = label == 0 ? 0.0 : label;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    std::uint64_t h = (fromHash * 0x9E3779B97F4A7C15ULL) ^ (toHash * 0xD6E8FEB86659FD93ULL);
    h ^= (bits + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    h ^= static_cast<std::uint64_t>(blockHeight) * 0x165667B19E3779F9ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

template <class End>
struct EdgeIdentityHash {
    std::size_t operator()(const EdgeIdentity<End>& key) const {
        return edgeIdentityHash(std::hash<End>{}(key.from), std::hash<End>{}(key.to), key.label, key.blockHeight);
    }
};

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

    using Key = EdgeIdentity<std::string>;
    using KeyHash = EdgeIdentityHash<std::string>;
    static Key key(const EdgeModel& edge) { return {edge.From, edge.To, edge.Label, edge.BlockHeight}; }

private:
    std::unordered_set<Key, KeyHash> keys_;
};

}  // namespace chainflow
