// edgeKeys: the gathered edges of one tree as a set of their identities, the
// identity of EdgeSet (store/graphSets.hpp) over the tree's text numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/treeRecords.hpp"
#include "store/graphSets.hpp"

namespace chainflow {

// The identity of an edge of a tree: its ends' numbers stand for their texts.
inline EdgeIdentity<std::uint32_t> identityOf(const TreeEdge& e) { return {e.from, e.to, e.label, e.blockHeight}; }

// An open-addressing set over `edges`, which the owner only ever appends to:
// it holds indexes, not copies. Gathered edges are never equal to each other.
class EdgeKeys {
public:
    explicit EdgeKeys(const std::vector<TreeEdge>& edges);

    bool contains(const TreeEdge& edge) const { return slots_[slotOf(edge)] != 0; }
    // Adds the last of the edges, unless an equal one is there: false then.
    bool addLast();

private:
    std::size_t slotOf(const TreeEdge& edge) const;
    void grow();

    const std::vector<TreeEdge>& edges_;
    std::vector<std::uint32_t> slots_;  // index in edges_ + 1, 0 when free
};

}  // namespace chainflow
