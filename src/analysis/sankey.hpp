// sankey: a tree turned into Sankey diagram data, numbered nodes and links
// between the numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/treeRecords.hpp"
#include "store/models.hpp"

namespace chainflow {

// SankeyModel over a tree's texts: node i is named by the text of `name`;
// no nodes (links) stands for an absent list. field(&SankeyNodeModel::Name)
// and the like give the field standing for a member of the model.
struct CompactSankey {
    struct Node {
        WordInt node = 0;
        std::uint32_t name = 0;

        std::uint32_t field(std::string SankeyNodeModel::*) const { return name; }
        WordInt field(WordInt SankeyNodeModel::*) const { return node; }
    };
    struct Link {
        SankeyLinkModel link;

        template <class T>
        T field(T SankeyLinkModel::*m) const {
            return link.*m;
        }
    };
    std::vector<Node> nodes;
    std::vector<Link> links;
};

// Node i of `tree.nodes` becomes Sankey node i, named by its id; each edge
// becomes a link from the number of its from to that of its to, valued by its
// label, in the order of the edges. An edge end that names no node gets a
// node of its own, numbered after the tree's nodes in order of first
// appearance (from before to) and named by its text. A node named twice keeps
// its last number. Linear in the size of `tree`.
CompactSankey sankeyOf(const CompactTree& tree);

}  // namespace chainflow
