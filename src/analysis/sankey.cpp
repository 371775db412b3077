#include "analysis/sankey.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace chainflow {

SankeyModel sankeyOf(const NetworkModel& network) {
    SankeyModel sankey;
    std::unordered_map<std::string_view, WordInt> mapNodeK;  // views into `network`, which outlives the map
    WordInt nextNumber = 0;

    if (network.Nodes) {
        for (const NodeModel& n : *network.Nodes) {
            append(sankey.Nodes, SankeyNodeModel{nextNumber, n.Id});
            mapNodeK[n.Id] = nextNumber++;
        }
    }
    // A number for an edge end: its node's, or a new node of its own.
    auto numberOf = [&](const std::string& id) {
        auto [it, added] = mapNodeK.try_emplace(id, nextNumber);
        if (added) append(sankey.Nodes, SankeyNodeModel{nextNumber++, id});
        return it->second;
    };
    if (network.Edges) {
        for (const EdgeModel& e : *network.Edges) {
            const WordInt source = numberOf(e.From);
            const WordInt target = numberOf(e.To);
            append(sankey.Links, SankeyLinkModel{source, target, e.Label});
        }
    }
    return sankey;
}

CompactSankey sankeyOf(const CompactTree& tree) {
    CompactSankey sankey;
    std::vector<WordInt> number(tree.texts.size(), -1);  // mapNodeK by text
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
        const WordInt source = numberOf(e.from);
        const WordInt target = numberOf(e.to);
        sankey.links.push_back({SankeyLinkModel{source, target, e.label}});
    }
    return sankey;
}

}  // namespace chainflow
