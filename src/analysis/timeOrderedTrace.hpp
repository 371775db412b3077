// timeOrderedTrace: the trees of one address and the paths between two values
// in the stored transaction graph, following only walks whose heights never
// decrease, the ways value can really have gone.
//
// A walk is a sequence of stored edges, each starting where the one before
// ends; it is time-ordered when the "blockheight" of its edges never
// decreases along it (edges of one block may follow each other).
//
// The traces only read ("nodes", "edges") and print nothing on the console;
// a failed read goes to the run log and the trace goes on with what was read.
// Traces share no state, so any number may run at once.
#pragma once

#include <string_view>

#include "analysis/addressTree.hpp"
#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// The time-ordered tree of `address`:
//  - downstream, every edge that is the last edge of a time-ordered walk of
//    at most `limits.steps` edges starting at the address;
//  - upstream, every edge that is the first edge of a time-ordered walk of
//    at most `limits.steps` edges ending at the address.
// Edges ordered by k(e), the length of the shortest such walk (upstream
// counted from the address's end), then in the collection's natural order,
// each once by the identity of edgeInEdges. Nodes: the address's node first
// (all-empty, and its failed lookup in the run log, when none is stored), then
// the stored node of each listed edge's far end (downstream its "to", upstream
// its "from") in edge order, each once; a far end with no stored node is left
// out. No listed edge: no edges.
//
// `limits.steps` 0 is no limit. With `limits.maxEdges` > 0 a tree that would
// list more edges lists the first maxEdges, is marked truncated and writes one
// run-log line, as the untimed trees do.
//
// Cost: one batched read of edges per step (in pieces at once for a large
// step), with the nodes of its values beside it; each value's edges are read
// once (a value met again at a height that lets more of its edges on uses them
// from memory). A step whose edges come from several values is put in natural
// order by one natural-order read of those values' edges, made on a thread of
// its own while the search goes on.
CompactTree timeOrderedTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                            TreeLimits limits);

// The edges on a time-ordered walk of at most `steps` edges from `from` to
// `to`, ordered by k(e), their shortest position on such a walk counted from
// `from`, then in natural order, each once. Nodes as pathsBetween gives them:
// `from`'s node first, then the stored node of each end of a listed edge in
// order of first appearance, source before target. REQUIRES: steps >= 1.
//
// Cost: the reads of the downstream search from `from` to `steps` steps (the
// search back from `to` runs over what they read), one natural-order read of
// the listed edges' values and one read of nodes.
// At most `maxEdges` edges are listed (0: no limit): where one more would be,
// the answer stops, `truncated` is set and one run-log line says so, as for
// pathsBetween.
NetworkModel timeOrderedPaths(const ChainStore& store, std::string_view from, std::string_view to, int steps,
                              std::int64_t maxEdges, bool& truncated);

}  // namespace chainflow
