// The tree's levels: which values land on which level, what each value's
// reads hold, and that a level is read only when the walk first looks beyond
// the last one read; a large level read in pieces on threads gives what one
// read would; failed and unreadable reads end only what they ended before.
#include "analysis/graphReads.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "countingStore.hpp"
#include "memoryStore.hpp"
#include "store/bsonRecord.hpp"

using namespace chainflow;

namespace {

// The edges a value's reads hold, as "from>to".
std::vector<std::string> edgeTexts(GraphReads& reads, const ValueReads& value) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < value.edgeCount; ++i) {
        // An edge holds handles into the texts of `reads`, so it can only be turned into text
        // through the same GraphReads.
        const TreeEdge& e = value.edges[i];
        out.push_back(std::string(reads.texts().text(e.from)) + ">" + std::string(reads.texts().text(e.to)));
    }
    return out;
}

// One look at a value: what its reads say, and how many levels are read after it.
struct Probe {
    // The levels count from the start address on level 0. levelsRead is the total after this look,
    // so a repeated look must leave it as it was.
    std::string value;
    std::size_t level;
    std::vector<std::string> edges;
    std::size_t levelsRead;
};

struct LevelCase {
    const char* name;
    std::vector<TestEdge> edges;
    TreeDirection direction;
    // All probes of a case use one GraphReads, so each count includes the levels read by the
    // probes before it.
    std::vector<Probe> probes;  // in this order, from the address "A"
};

// Upstream goes from an edge's `to` to its `from`. In the first chain, looking at D after B reads
// C's level 2 and D's level 3 in one go, so the count rises from 2 to 4. Z cannot be reached:
// levels 0 and 1 are read in search of it, then it gets level 2, and B has been read on the way,
// so the count stays at 3.
const LevelCase kLevelCases[] = {
    {"a chain upstream: one level a step, each read when first looked beyond",
     {"B>A", "C>B", "D>C"},
     TreeDirection::Upstream,
     {{"A", 0, {"B>A"}, 1}, {"B", 1, {"C>B"}, 2}, {"B", 1, {"C>B"}, 2}, {"D", 3, {}, 4}}},
    {"the same chain downstream from its far end",
     {"B>A", "C>B", "D>C"},
     TreeDirection::Downstream,
     {{"A", 0, {}, 1}}},
    {"downstream follows from to to",
     {"A>B", "B>C", "A>D"},
     TreeDirection::Downstream,
     {{"A", 0, {"A>B", "A>D"}, 1}, {"D", 1, {}, 2}, {"C", 2, {}, 3}}},
    {"a diamond: a value met twice is on the level it was met first on",
     {"B>A", "C>A", "D>B", "D>C"},
     TreeDirection::Upstream,
     {{"D", 2, {}, 3}, {"C", 1, {"D>C"}, 3}}},
    {"a cycle: the address stays on level 0",
     {"B>A", "A>B"},
     TreeDirection::Upstream,
     {{"B", 1, {"A>B"}, 2}, {"A", 0, {"B>A"}, 2}}},
    {"a level's edges by value, each value's in natural order",
     {"B>A", "C>A", "D>C", "E>B", "F>C", "G>B"},
     TreeDirection::Upstream,
     {{"A", 0, {"B>A", "C>A"}, 1}, {"C", 1, {"D>C", "F>C"}, 2}, {"B", 1, {"E>B", "G>B"}, 2}}},
    {"a value not reachable from the address gets a level of its own after the others",
     {"B>A"},
     TreeDirection::Upstream,
     {{"Z", 2, {}, 3}, {"B", 1, {}, 3}}},
    {"an address without edges",
     {"B>C"},
     TreeDirection::Upstream,
     {{"A", 0, {}, 1}, {"C", 1, {"B>C"}, 2}}},
};

// gtest finds this by its name and prints the case's name in place of the bytes of the struct.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class TreeLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(TreeLevels, ValuesLevelsAndReads) {
    const LevelCase& c = GetParam();
    const Fixture f = storeWith(c.edges);
    GraphReads reads(*f.store, c.direction, "A");
    EXPECT_EQ(reads.levelsRead(), 0u) << "nothing is read before it is needed";
    for (const Probe& p : c.probes) {
        // Looking up a value is what triggers the reads, down to the level where it lies.
        const ValueReads& value = reads.edgesOf(reads.texts().intern(p.value));
        EXPECT_EQ(reads.texts().text(value.value), p.value) << c.name;
        EXPECT_EQ(value.level, p.level) << c.name << ": " << p.value;
        EXPECT_EQ(edgeTexts(reads, value), p.edges) << c.name << ": " << p.value;
        EXPECT_EQ(reads.levelsRead(), p.levelsRead) << c.name << ": " << p.value;
        // These levels are small enough to be read in one piece. A count above levelsRead would
        // mean a query for each value.
        EXPECT_EQ(f.counting->findInsOf("edges"), static_cast<int>(p.levelsRead)) << "one edge read a level";
        EXPECT_EQ(f.counting->findInsOf("nodes"), static_cast<int>(p.levelsRead)) << "one node read a level";
        EXPECT_TRUE(value.edgesError.ok()) << c.name;
        // Having no edges is not a failure of the read: edgesError stays ok, and only firstError
        // says that nothing was found.
        if (p.edges.empty()) {
            EXPECT_EQ(value.firstError.kind, ErrorKind::NotFound) << c.name << ": the check finds nothing";
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Graphs, TreeLevels, ::testing::ValuesIn(kLevelCases), caseName<LevelCase>);

TEST(TreeLevels, NodesAreFoundOrNotFoundValueByValue) {
    const Fixture f = storeWith({"B>A", "C>A"}, {"A", "C"});
    GraphReads reads(*f.store, TreeDirection::Upstream, "A");
    struct Expected {
        const char* value;
        ValueReads::NodeRead read;
        ErrorKind error;
    };
    // A missing node and a refused read both give NodeRead::Failed; the kind of nodeError tells
    // them apart. B has edges but no node, and the nodes of its neighbours must not be taken for
    // its own.
    for (const Expected& e : {Expected{"A", ValueReads::NodeRead::Found, ErrorKind::None},
                              Expected{"B", ValueReads::NodeRead::Failed, ErrorKind::NotFound},
                              Expected{"C", ValueReads::NodeRead::Found, ErrorKind::None}}) {
        const ValueReads& value = reads.edgesOf(reads.texts().intern(e.value));
        EXPECT_EQ(value.nodeRead, e.read) << e.value;
        EXPECT_EQ(value.nodeError.kind, e.error) << e.value;
        if (e.read == ValueReads::NodeRead::Found) {
            EXPECT_EQ(reads.texts().text(value.node.id), e.value);
        }
    }
}

// More values on one level than one piece holds: the level is read in
// pieces at once, and each value still gets exactly its own edges and node.
TEST(TreeLevels, ALargeLevelReadInPiecesGivesEveryValueItsOwn) {
    // Derived from the piece size, so the level stays larger than one piece if that size changes.
    // The 17 values above four times the size make no fifth read.
    constexpr int kSources = static_cast<int>(GraphReads::kValuesPerPiece) * 4 + 17;
    std::vector<TestEdge> edges;
    std::vector<std::string> nodes{"A"};
    for (int i = 0; i < kSources; ++i) edges.push_back("S" + std::to_string(i) + ">A");
    for (int i = kSources - 1; i >= 0; --i) {  // stored in the other order than met
        edges.push_back("T" + std::to_string(i) + ">S" + std::to_string(i));
        edges.push_back("U" + std::to_string(i) + ">S" + std::to_string(i));
        nodes.push_back("S" + std::to_string(i));
    }
    const Fixture f = storeWith(edges, nodes);
    GraphReads reads(*f.store, TreeDirection::Upstream, "A");
    // Reads level 0 alone, whose edges name all the values of level 1.
    EXPECT_EQ(reads.edgesOf(reads.texts().intern("A")).edgeCount, static_cast<std::size_t>(kSources));
    for (int i = 0; i < kSources; ++i) {
        const std::string s = "S" + std::to_string(i);
        const ValueReads& value = reads.edgesOf(reads.texts().intern(s));
        // ASSERT stops at the first wrong value instead of repeating the failure for each of the
        // many others.
        ASSERT_EQ(value.level, 1u) << s;
        // T before U, as stored, even though the values themselves were stored in falling order.
        EXPECT_EQ(edgeTexts(reads, value), (std::vector<std::string>{"T" + std::to_string(i) + ">" + s,
                                                                     "U" + std::to_string(i) + ">" + s}));
        EXPECT_EQ(value.nodeRead, ValueReads::NodeRead::Found) << s;
    }
    EXPECT_EQ(reads.levelsRead(), 2u);
    EXPECT_EQ(f.counting->findInsOf("edges"), 1 + 4) << "the address's level, then four pieces";
}

TEST(TreeLevels, AFailedReadEndsItsLevelsReadsWithTheFailure) {
    // The edge and the node do exist, so an empty result can only come from the refusals.
    Fixture f = storeWith({"B>A"}, {"A"});
    f.memory->fail(MemoryStore::Operation::Find, "edges");
    f.memory->fail(MemoryStore::Operation::Find, "nodes");
    GraphReads reads(*f.store, TreeDirection::Upstream, "A");
    const ValueReads& value = reads.edgesOf(reads.texts().intern("A"));
    const std::string edgesRefused = MemoryStore::refusalText(MemoryStore::Operation::Find, "edges");
    EXPECT_EQ(value.edgeCount, 0u);
    EXPECT_EQ(value.edgesError.text, edgesRefused);
    // The check carries the refusal as well and does not report NotFound, which would pass a
    // failed read off as a value without edges.
    EXPECT_EQ(value.firstError.text, edgesRefused);
    EXPECT_EQ(value.nodeRead, ValueReads::NodeRead::Failed);
    EXPECT_EQ(value.nodeError.text, MemoryStore::refusalText(MemoryStore::Operation::Find, "nodes"));
}

// A document that fromBson cannot read ends the reads of its value there, with
// fromBson's error, as the value's own query ended; other values read on.
TEST(TreeLevels, AnUnreadableEdgeEndsOnlyItsValuesEdges) {
    Fixture f = storeWith({"B>A", "C>A", "D>B"});
    // Stores an edge whose label is text where a number belongs, and returns the error that
    // fromBson gives for that same document, so that the tree's error can be compared with it word
    // for word.
    auto unreadable = [&](const char* from, const char* to) {
        BsonDoc bad;
        BSON_APPEND_UTF8(bad.get(), "txid", "bad");
        BSON_APPEND_UTF8(bad.get(), "from", from);
        BSON_APPEND_UTF8(bad.get(), "to", to);
        BSON_APPEND_UTF8(bad.get(), "label", "not a number");
        // Goes to the store beneath the typed collection, because an EdgeModel has no way to hold
        // such a label.
        EXPECT_TRUE(f.store->edges().store->insert("edges", bad.get()).ok());
        EdgeModel probe;
        return fromBson(bad.get(), probe);
    };
    const Error afterItsFirst = unreadable("X", "B");
    const Error itsFirst = unreadable("Y", "C");
    // If the document could be read after all, its error would be empty and comparing texts would
    // prove little.
    ASSERT_FALSE(afterItsFirst.ok());
    // Stored after both unreadable documents, to show whose reads stop there and whose go on.
    for (const char* e : {"E>B", "F>C", "G>D"}) {
        const std::string text(e);
        ASSERT_TRUE(insertOne(f.store->edges(), EdgeModel{text, text.substr(0, 1), text.substr(2), 1.0, "to", 1}).ok());
    }

    GraphReads reads(*f.store, TreeDirection::Upstream, "A");
    const ValueReads& b = reads.edgesOf(reads.texts().intern("B"));
    // D>B was read before the unreadable document and is kept; E>B comes after it and is dropped.
    EXPECT_EQ(edgeTexts(reads, b), std::vector<std::string>{"D>B"});
    EXPECT_EQ(b.edgesError.text, afterItsFirst.text);
    const ValueReads& c = reads.edgesOf(reads.texts().intern("C"));
    // The unreadable document is C's first, so nothing is kept, and F>C is not reached.
    EXPECT_EQ(edgeTexts(reads, c), std::vector<std::string>{});
    EXPECT_EQ(c.edgesError.text, itsFirst.text);
    EXPECT_EQ(c.firstError.text, itsFirst.text) << "the check met the unreadable document";
    // D is reached through the edge that B kept. Its own edge was stored after the unreadable ones
    // and is still read, since an error stops one value and not the whole level or walk.
    const ValueReads& d = reads.edgesOf(reads.texts().intern("D"));
    EXPECT_EQ(edgeTexts(reads, d), std::vector<std::string>{"G>D"});
    EXPECT_TRUE(d.edgesError.ok());
}

}  // namespace
