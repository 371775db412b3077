// sankey: a graph turned into Sankey diagram data, numbered nodes and links
// between the numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/addressTree.hpp"
#include "store/models.hpp"

namespace chainflow {

// Node i of `network.Nodes` becomes Sankey node i, named by its Id; each edge
// becomes a link from the number of its From to that of its To, valued by its
// Label, in the order of the edges. An edge end that names no node gets a node
// of its own, numbered after the graph's nodes in order of first appearance
// (From before To) and named by its id. A list of `network` that is absent
// gives an absent list. Linear in the size of `network`.
SankeyModel sankeyOf(const NetworkModel& network);

// sankeyOf over a compact tree: node i is named by the text names[i] of the
// tree's texts; no names (links) stands for an absent list.
struct CompactSankey {
    struct Node {
        WordInt node = 0;
        std::uint32_t name = 0;

        std::uint32_t text(std::string SankeyNodeModel::*) const { return name; }
        WordInt integer(WordInt SankeyNodeModel::*) const { return node; }
    };
    struct Link {
        SankeyLinkModel link;

        WordInt integer(WordInt SankeyLinkModel::*m) const { return link.*m; }
        double number(double SankeyLinkModel::*m) const { return link.*m; }
    };
    std::vector<Node> nodes;
    std::vector<Link> links;
};
CompactSankey sankeyOf(const CompactTree& tree);

}  // namespace chainflow
