// The walk over the tree's levels: what it gathers under its limits, and
// that it reads the store at most one level beyond the steps it answers.
#include "analysis/addressTree.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "countingStore.hpp"

using namespace chainflow;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct WalkCase {
    const char* name;
    std::vector<TestEdge> edges;  // every value but Z has a stored node
    TreeDirection direction;
    TreeLimits limits;
    std::vector<std::string> gathered;  // "from>to", in the order gathered
    std::vector<std::string> nodes;     // ids, in the order of the steps
    bool truncated;
    int edgeReads;  // one a level read
    const char* address = "A";
};

const WalkCase kWalkCases[] = {
    {"a chain: every edge, the nodes of the values stepped into, a read a level",
     {"B>A", "C>B", "D>C"}, TreeDirection::Upstream, {}, {"B>A", "C>B", "D>C"}, {"A", "B", "C"}, false, 4},
    {"steps 1: the address's edges, and the level of their checks",
     {"B>A", "C>B", "D>C"}, TreeDirection::Upstream, {.steps = 1}, {"B>A"}, {"A"}, false, 2},
    {"steps 2", {"B>A", "C>B", "D>C"}, TreeDirection::Upstream, {.steps = 2}, {"B>A", "C>B"}, {"A", "B"}, false, 3},
    {"maxEdges stops before the edge one too many, and before its check",
     {"B>A", "C>B", "D>C"}, TreeDirection::Upstream, {.maxEdges = 2}, {"B>A", "C>B"}, {"A", "B", "C"}, true, 3},
    {"maxEdges equal to the tree's edges cuts nothing",
     {"B>A", "C>B"}, TreeDirection::Upstream, {.maxEdges = 2}, {"B>A", "C>B"}, {"A", "B"}, false, 3},
    {"depth first: a branch to its end before the next edge",
     {"B>A", "C>A", "D>B"}, TreeDirection::Upstream, {}, {"B>A", "D>B", "C>A"}, {"A", "B"}, false, 3},
    {"downstream steps on into the targets",
     {"A>B", "B>C", "A>D"}, TreeDirection::Downstream, {}, {"A>B", "B>C", "A>D"}, {"A", "B"}, false, 3},
    {"a cycle is walked once round",
     {"B>A", "A>B"}, TreeDirection::Upstream, {}, {"B>A", "A>B"}, {"A", "B"}, false, 2},
    {"a cycle of NaN labels, equal to nothing, still ends",
     {{"B>A", kNaN}, {"A>B", kNaN}}, TreeDirection::Upstream, {}, {"B>A", "A>B"}, {"A", "B"}, false, 2},
    {"an edge equal but for its txid is gathered once",
     {{"B>A", 1.0, "t1"}, {"B>A", 1.0, "t2"}, "C>B"}, TreeDirection::Upstream, {}, {"B>A", "C>B"}, {"A", "B"},
     false, 3},
    {"0 and -0 are one label", {{"B>A", 0.0, "t1"}, {"B>A", -0.0, "t2"}}, TreeDirection::Upstream, {}, {"B>A"}, {"A"},
     false, 2},
    {"an address without a node starts with the all-empty one",
     {"B>Z"}, TreeDirection::Upstream, {}, {"B>Z"}, {""}, false, 2, "Z"},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class TreeWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TreeWalk, GathersUnderItsLimits) {
    const WalkCase& c = GetParam();
    const Fixture f = storeWith(c.edges, {"A", "B", "C", "D"});
    ::testing::internal::CaptureStdout();  // the trace and the run-log lines
    const CompactTree tree = compactTree(*f.store, c.address, c.direction, c.limits);
    (void)::testing::internal::GetCapturedStdout();

    std::vector<std::string> gathered, nodes;
    for (const TreeEdge& e : tree.edges)
        gathered.push_back(std::string(tree.texts.text(e.from)) + ">" + std::string(tree.texts.text(e.to)));
    for (const TreeNode& n : tree.nodes) nodes.emplace_back(tree.texts.text(n.id));
    EXPECT_EQ(gathered, c.gathered) << c.name;
    EXPECT_EQ(nodes, c.nodes) << c.name;
    EXPECT_EQ(tree.truncated, c.truncated) << c.name;
    EXPECT_EQ(f.counting->findInsOf("edges"), c.edgeReads) << c.name;
    EXPECT_EQ(f.counting->findInsOf("nodes"), c.edgeReads) << c.name << ": nodes are read with their level";
}
INSTANTIATE_TEST_SUITE_P(Graphs, TreeWalk, ::testing::ValuesIn(kWalkCases), caseName<WalkCase>);

// Many more edges than the edge set's first table holds: each still gathered
// once, however often it is offered.
TEST(TreeWalk, EveryEdgeOnceInALargeTree) {
    constexpr int kSources = 3000;
    std::vector<TestEdge> edges;
    for (int copy = 0; copy < 2; ++copy)
        for (int i = 0; i < kSources; ++i) {
            // Appended piece by piece: "S" + std::to_string(i) trips g++ 12's -Wrestrict at -O3.
            std::string fromTo = "S";
            fromTo.append(std::to_string(i)).append(">A");
            std::string txid = fromTo;
            txid.append("#").append(std::to_string(copy));
            edges.emplace_back(fromTo.c_str(), 1.0, txid);
        }
    const Fixture f = storeWith(edges, {"A"});
    ::testing::internal::CaptureStdout();
    const CompactTree tree = compactTree(*f.store, "A", TreeDirection::Upstream, {});
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_EQ(tree.edges.size(), static_cast<std::size_t>(kSources));
    for (int i = 0; i < kSources; ++i)
        EXPECT_EQ(tree.texts.text(tree.edges[i].from), std::string("S").append(std::to_string(i)));
}

}  // namespace

namespace {

// The address A with 64 sources B0..B63, each with three sources of its own
// that have none: the first read of A's sources brings three times as many
// edges as maxEdges 100 allows ahead, so past the edges gathered.
std::vector<TestEdge> fanOfFans() {
    std::vector<TestEdge> edges;
    for (int i = 0; i < 64; ++i) {
        const std::string b = "B" + std::to_string(i);
        edges.emplace_back(b + ">A");
        for (int j = 0; j < 3; ++j) edges.emplace_back("C" + std::to_string(i) + "_" + std::to_string(j) + ">" + b);
    }
    return edges;
}

// Each gathered edge's text, in order.
std::vector<std::string> gatheredTexts(const CompactTree& tree) {
    std::vector<std::string> out;
    for (const TreeEdge& e : tree.edges)
        out.push_back(std::string(tree.texts.text(e.from)) + ">" + std::string(tree.texts.text(e.to)));
    return out;
}

}  // namespace

// Past the edges its cut allows ahead, a walk still reads in batches, which
// double while they bring little: a few reads, not one per value it looks at
// (about 75 here), and still the whole tree's first edges.
TEST(TreeWalk, ACutTreePastItsReadsAheadStillReadsInBatches) {
    const std::vector<TestEdge> edges = fanOfFans();
    const Fixture whole = storeWith(edges, {"A"});
    const Fixture cut = storeWith(edges, {"A"});
    ::testing::internal::CaptureStdout();
    const CompactTree all = compactTree(*whole.store, "A", TreeDirection::Upstream, {});
    const CompactTree first = compactTree(*cut.store, "A", TreeDirection::Upstream, {.maxEdges = 100});
    (void)::testing::internal::GetCapturedStdout();

    ASSERT_EQ(all.edges.size(), 64u * 4);
    ASSERT_TRUE(first.truncated);
    std::vector<std::string> expected = gatheredTexts(all);
    expected.resize(100);
    EXPECT_EQ(gatheredTexts(first), expected);
    EXPECT_LE(cut.counting->findInsOf("edges"), 12);
    EXPECT_EQ(cut.counting->findInsOf("nodes"), cut.counting->findInsOf("edges"));
}
