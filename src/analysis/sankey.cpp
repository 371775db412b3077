/*
 * Numbers a tree's nodes, then links its edges through one table by text id, adding a node for an
 * end that has no number yet.
 */
#include "analysis/sankey.hpp"

#include <vector>

namespace chainflow {

CompactSankey sankeyOf(const CompactTree& tree) {
    CompactSankey sankey;
    // Indexed by text id, so every id used below must be less than texts.size().
    std::vector<WordInt> number(tree.texts.size(), -1);  // the Sankey number of each text, -1 for none
    WordInt nextNumber = 0;
    for (const TreeNode& n : tree.nodes) {
        sankey.nodes.push_back({nextNumber, n.id});
        number[n.id] = nextNumber++;
    }
    auto numberOf = [&](std::uint32_t id) {
        if (number[id] < 0) {
            sankey.nodes.push_back({nextNumber, id});
            number[id] = nextNumber++;
        }
        return number[id];
    };
    sankey.links.reserve(tree.edges.size());
    for (const TreeEdge& e : tree.edges) {
        // With a single tree node 5, an edge from 7 to 9 gives 7 number 1, then 9 number 2.
        const WordInt source = numberOf(e.from);
        const WordInt target = numberOf(e.to);
        sankey.links.push_back({SankeyLinkModel{source, target, e.label}});
    }
    return sankey;
}

}  // namespace chainflow
