// addressTree: the upstream tree of one address, the part of the stored
// transaction graph ("nodes", "edges") from which value flowed into it.
//
// A walk only reads. It prints a trace of every edge it looks at to the
// console and writes failed lookups to the run log; nothing is reported to the
// caller. Walks share no state, so any number may run at once.
#pragma once

#include <string_view>

#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// The upstream tree of `address` in `store`: upTree(store, address) over an empty NetworkModel
// (both lists absent). Nodes holds at least one node, the address's own or an
// all-empty one; Edges stays absent when nothing flows into the address.
NetworkModel addressTree(const ChainStore& store, std::string_view address);

// `network` extended by the depth-first walk upstream of `address`: from the
// address to the edges into it, from each edge's source on as long as the
// first stored edge into that source is not yet gathered. The walk keeps its
// pending steps on an explicit stack, so its depth is bounded by memory only.
NetworkModel upTree(const ChainStore& store, std::string_view address, NetworkModel network);

}  // namespace chainflow
