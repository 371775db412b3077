#include "analysis/sankey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/compactJson.hpp"

using namespace chainflow;

namespace {

NodeModel node(std::string id) {
    NodeModel n;
    n.Id = std::move(id);
    return n;
}

EdgeModel edge(std::string from, std::string to, double label) {
    EdgeModel e;
    e.Txid = std::string(1, 't');
    e.From = std::move(from);
    e.To = std::move(to);
    e.Label = label;
    return e;
}

// `network` as the walk would have gathered it: its texts numbered, its
// absent lists empty.
CompactTree compactOf(const NetworkModel& network) {
    CompactTree tree;
    if (network.Nodes)
        for (const NodeModel& n : *network.Nodes) {
            TreeNode node;
            node.id = tree.texts.intern(n.Id);
            tree.nodes.push_back(node);
        }
    if (network.Edges)
        for (const EdgeModel& e : *network.Edges) {
            TreeEdge edge;
            edge.txid = tree.texts.intern(e.Txid);
            edge.from = tree.texts.intern(e.From);
            edge.to = tree.texts.intern(e.To);
            edge.label = e.Label;
            tree.edges.push_back(edge);
        }
    return tree;
}

// The JSON text of the Sankey data of `network`, as the Sankey routes write it
// but for the line end.
std::string sankeyJson(const NetworkModel& network) {
    const CompactTree tree = compactOf(network);
    std::string body = sankeyBody(tree.texts, sankeyOf(tree));
    body.pop_back();
    return body;
}

struct SankeyCase {
    const char* name;
    NetworkModel network;
    std::string expected;  // the JSON text of the Sankey data
};

}  // namespace

TEST(SankeyOf, Table) {
    const SankeyCase cases[] = {
        {"address without node or edges: one nameless node, no links",
         {std::vector{node("")}, std::nullopt},
         R"({"nodes":[{"node":0,"name":""}],"links":null})"},
        {"A paid by T, T paid by B that has no node: B gets a node of its own",
         {std::vector{node("A"), node("T")}, std::vector{edge("T", "A", 0.5), edge("B", "T", 1e-8)}},
         R"({"nodes":[{"node":0,"name":"A"},{"node":1,"name":"T"},{"node":2,"name":"B"}],)"
         R"("links":[{"source":1,"target":0,"value":0.5},{"source":2,"target":1,"value":1e-8}]})"},
        {"unknown ends numbered in order of first appearance, From before To",
         {std::vector{node("A")}, std::vector{edge("X", "Y", 1), edge("Y", "A", 2), edge("Z", "X", 3)}},
         R"({"nodes":[{"node":0,"name":"A"},{"node":1,"name":"X"},{"node":2,"name":"Y"},{"node":3,"name":"Z"}],)"
         R"("links":[{"source":1,"target":2,"value":1},{"source":2,"target":0,"value":2},)"
         R"({"source":3,"target":1,"value":3}]})"},
        {"a node named twice keeps its last number",
         {std::vector{node("A"), node("A")}, std::vector{edge("A", "A", 1)}},
         R"({"nodes":[{"node":0,"name":"A"},{"node":1,"name":"A"}],"links":[{"source":1,"target":1,"value":1}]})"},
        {"both lists absent", {std::nullopt, std::nullopt}, R"({"nodes":null,"links":null})"},
        {"empty lists stay absent", {std::vector<NodeModel>{}, std::vector<EdgeModel>{}},
         R"({"nodes":null,"links":null})"},
    };
    for (const SankeyCase& c : cases) EXPECT_EQ(sankeyJson(c.network), c.expected) << c.name;
}

// The mend's point: a link never points from a node back into one that the
// tree says paid it, unless the stored graph itself has that cycle.
TEST(SankeyOf, UnknownSourceNeverBecomesTheAddress) {
    const CompactTree tree = compactOf(
        NetworkModel{std::vector{node("A"), node("T")}, std::vector{edge("T", "A", 1), edge("B", "T", 1)}});
    const CompactSankey s = sankeyOf(tree);
    ASSERT_FALSE(s.links.empty());
    for (const CompactSankey::Link& l : s.links) EXPECT_NE(l.link.Source, 0) << "the address pays nothing here";
}
