// The membership tests of the graph store: the list scans and the hash sets
// must agree on every case.
#include "store/graphSets.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

// Only label, height and the two addresses take part in membership. The text arguments are copied
// into strings, so callers may pass literals or views.
EdgeModel edge(std::string_view txid, std::string_view from, std::string_view to, double label, std::int64_t height,
               std::string_view arrows = "to") {
    return EdgeModel{std::string(txid), std::string(from), std::string(to), label, std::string(arrows), height};
}

// NaN compares unequal to itself, which the NaN cases below rely on: an edge that carries it is
// not even a member by its own value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EdgeCase {
    std::string_view name;
    EdgeModel stored;
    EdgeModel probe;
    bool member;
};

// Apart from the NaN row, each row that expects false changes a single compared field, so a
// failure points at that field. std::nextafter(0.3, 1.0) is the closest double above 0.3, which
// rules out any tolerance in the label comparison.
const EdgeCase kEdgeCases[] = {
    {"equal", edge("t", "A", "T", 0.5, 7), edge("t", "A", "T", 0.5, 7), true},
    {"txid and arrows ignored", edge("t1", "A", "T", 0.5, 7, "to"), edge("t2", "A", "T", 0.5, 7, "from"), true},
    {"zero equals minus zero", edge("t", "A", "T", 0.0, 7), edge("t", "A", "T", -0.0, 7), true},
    {"from differs", edge("t", "A", "T", 0.5, 7), edge("t", "B", "T", 0.5, 7), false},
    {"to differs", edge("t", "A", "T", 0.5, 7), edge("t", "A", "U", 0.5, 7), false},
    {"height differs", edge("t", "A", "T", 0.5, 7), edge("t", "A", "T", 0.5, 8), false},
    {"last bit of label", edge("t", "A", "T", 0.3, 7), edge("t", "A", "T", std::nextafter(0.3, 1.0), 7), false},
    {"NaN equals nothing", edge("t", "A", "T", kNaN, 7), edge("t", "A", "T", kNaN, 7), false},
    {"bytes, not case", edge("t", "a", "T", 0.5, 7), edge("t", "A", "T", 0.5, 7), false},
};

class EdgeMembership : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeMembership, ScanAndSetAgree) {
    const EdgeCase& c = GetParam();
    // The unrelated edge comes first, so the scan has to go on past a mismatch to find the stored
    // one.
    const std::vector<EdgeModel> edges{edge("x", "Q", "R", 1, 1), c.stored};
    EXPECT_EQ(edgeInEdges(edges, c.probe), c.member) << c.name;
    EdgeSet set;
    for (const EdgeModel& e : edges) (void)set.insert(e);
    EXPECT_EQ(set.contains(c.probe), c.member) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Edges, EdgeMembership, ::testing::ValuesIn(kEdgeCases));

TEST(GraphMembership, EmptyListsHoldNothing) {
    EXPECT_FALSE(edgeInEdges({}, edge("t", "", "", 0, 0)));
    EXPECT_FALSE(nodeInNodes({}, NodeModel{}));
    EXPECT_FALSE(EdgeSet{}.contains(edge("t", "", "", 0, 0)));
    EXPECT_FALSE(NodeSet{}.contains(NodeModel{}));
}

TEST(GraphMembership, NodesMatchOnIdAlone) {
    NodeModel stored{"A", "A", "A", "5", 1, "dot", "address"};
    // This probe differs from the stored node in every field but the Id and is still a member,
    // while otherId differs only in the case of its Id and is not.
    NodeModel sameId{"A", "x", "y", "9", 2, "square", "tx"};
    NodeModel otherId{"a", "A", "A", "5", 1, "dot", "address"};
    NodeModel emptyId{};
    emptyId.Type = "tx";
    const std::vector<NodeModel> nodes{stored, NodeModel{}};
    NodeSet set;
    for (const NodeModel& n : nodes) (void)set.insert(n);
    // Only the first pair spells out its type; the other braces are converted to it. emptyId is a
    // member because the list holds a default node, whose Id is empty as well.
    for (const auto& [probe, member] : {std::pair{sameId, true}, {otherId, false}, {emptyId, true}}) {
        EXPECT_EQ(nodeInNodes(nodes, probe), member) << probe.Id;
        EXPECT_EQ(set.contains(probe), member) << probe.Id;
    }
}

TEST(GraphMembership, SetsReportWhetherAnInsertWasNew) {
    NodeSet nodes;
    EXPECT_TRUE(nodes.insert(NodeModel{"A", "", "", "", 0, "", ""}));
    EXPECT_FALSE(nodes.insert(NodeModel{"A", "other", "", "", 0, "", ""}));
    EdgeSet edges;
    EXPECT_TRUE(edges.insert(edge("t", "A", "T", 0.0, 1)));
    // 0.0 and -0.0 have different bits but compare equal, so the set's hash has to be the same for
    // both. If it were not, this insert would count as new.
    EXPECT_FALSE(edges.insert(edge("u", "A", "T", -0.0, 1)));
    EXPECT_TRUE(edges.insert(edge("t", "A", "T", kNaN, 1)));
    // Repeating an edge with a NaN label is new each time, since no stored edge can equal it.
    EXPECT_TRUE(edges.insert(edge("t", "A", "T", kNaN, 1)));
}

}  // namespace
