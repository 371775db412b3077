// sankey: a graph turned into Sankey diagram data, numbered nodes and links
// between the numbers.
#pragma once

#include "store/models.hpp"

namespace chainflow {

// Node i of `network.Nodes` becomes Sankey node i, named by its Id; each edge
// becomes a link from the number of its From to that of its To, valued by its
// Label, in the order of the edges. An edge end that names no node gets a node
// of its own, numbered after the graph's nodes in order of first appearance
// (From before To) and named by its id. A list of `network` that is absent
// gives an absent list. Linear in the size of `network`.
SankeyModel sankeyOf(const NetworkModel& network);

}  // namespace chainflow
