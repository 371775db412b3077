// addressTree: the tree of one address in the stored transaction graph
// ("nodes", "edges"): upstream, the part from which value flowed into it, or
// downstream, the part into which value flowed from it.
//
// A walk only reads. It prints a trace of every edge it looks at to the
// console and writes failed lookups to the run log; nothing is reported to the
// caller. Walks share no state, so any number may run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis/treeRecords.hpp"
#include "analysis/treeTexts.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

struct TreeLimits {
    // A step of this depth does not step on (the address's own step has depth
    // 1); 0: no limit.
    std::int64_t steps = 0;
    // The most edges a tree gathers; one more would stop it. 0: no limit.
    std::int64_t maxEdges = 0;
    // The most console lines its trace prints, and the most run-log lines its
    // failed reads write; past either, one line with the count of the rest. 0: no limit.
    std::int64_t maxTraceLines = 0;
};

// The tree of `address` in `store`. Nodes holds the address's node (or an
// all-empty one) first, then the node of each value stepped into, in the
// order of the steps; Edges holds the edges in the order gathered, absent when
// none.
//
// The walk is depth-first: for each edge of a step, in natural order, the edge
// is gathered, the first stored edge beyond its far end is looked up (the
// check), three trace lines are printed, and the walk steps into the far end
// when that edge exists and is not yet gathered. Pending steps live on an
// explicit stack, so depth is bounded by memory only. The store is read in
// batches, in the order the walk reaches values (readAhead.hpp), and a tree
// cut at maxEdges reads about as much as it answers; the walk runs over what
// was read, with every text held once.
//
// Each value is stepped into at most once, which a NaN label, equal to
// nothing, would otherwise not ensure.
CompactTree compactTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits);

}  // namespace chainflow
