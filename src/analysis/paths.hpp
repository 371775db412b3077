// paths: every stored edge on a short directed walk from one value of the
// transaction graph to another, the question of how two addresses are
// connected.
//
// A search only reads ("nodes", "edges") and prints nothing; failed reads go
// to the run log and the search goes on with what was read. Searches share no
// state, so any number may run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

constexpr int kPathStepsDefault = 8;
constexpr int kPathStepsMost = 64;

// The edges u->v with dF(u) + 1 + dT(v) <= `steps`, where dF is the
// breadth-first distance from `from` along edges ("from" to "to") and dT the
// distance to `to`: the edges of every walk of at most `steps` edges from
// `from` to `to`. Edges ordered by dF of their source, then in natural order,
// each once by the identity of edgeInEdges; Edges absent when there are none.
// Nodes: the node of `from` (all-empty, and its failed lookup in the run log,
// when none is stored), then the stored node of each end of a listed edge in
// order of first appearance, source before target; an end with no stored
// node is left out. `from` equal to `to` gives the edges of the cycles
// through it of at most `steps` edges. REQUIRES: 1 <= steps <= kPathStepsMost.
//
// Cost: at most `steps` reads of edges forward and `steps` - 1 backward, each
// one set-membership read for a whole distance level through the index on its
// key (with record ids, which put the level in natural order), and two reads
// of nodes.
NetworkModel pathsBetween(const ChainStore& store, std::string_view from, std::string_view to, int steps);

// The same, listing at most `maxEdges` edges (0: no limit): where one more
// would be listed the answer stops, `truncated` is set and one run-log line
// says so ("path from A to B stopped at maxTreeEdges N").
NetworkModel pathsBetween(const ChainStore& store, std::string_view from, std::string_view to, int steps,
                          std::int64_t maxEdges, bool& truncated);

}  // namespace chainflow
