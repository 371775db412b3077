// The path search's parts that HTTP tests reach poorly: the steps parameter,
// the batched read in both of its forms, and reads that fail.
#include "analysis/paths.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/pathEndpoint.hpp"
#include "memoryStore.hpp"
#include "store/documentStore.hpp"

using namespace chainflow;

namespace {

struct StepsCase {
    const char* query;
    int steps;
};

const StepsCase kStepsCases[] = {
    {"", 8},
    {"steps=3", 3},
    {"steps=1", 1},
    {"steps=64", 64},
    {"steps=65", 64},
    {"steps=99999999999999999999999999", 64},
    {"steps=007", 7},
    {"steps=0", 8},
    {"steps=-1", 8},
    {"steps=+3", 8},
    {"steps=abc", 8},
    {"steps=3x", 8},
    {"steps=3.0", 8},
    {"steps=", 8},
    {"steps", 8},
    {"Steps=3", 8},
    {"x=1&steps=5", 5},
    {"steps=5&steps=2", 5},
    {"steps=abc&steps=2", 8},
    {"xsteps=2&steps=4&", 4},
};

class PathSteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(PathSteps, Parsed) { EXPECT_EQ(pathSteps(GetParam().query), GetParam().steps) << GetParam().query; }
INSTANTIATE_TEST_SUITE_P(Query, PathSteps, ::testing::ValuesIn(kStepsCases));

EdgeModel edge(std::string from, std::string to, double label = 1.0) {
    return EdgeModel{from + to, from, to, label, "to", 1};
}

struct Fixture {
    MemoryStore* memory;
    std::unique_ptr<ChainStore> store;
};

Fixture storeWith(const std::vector<EdgeModel>& edges) {
    auto owned = std::make_unique<MemoryStore>();
    MemoryStore* memory = owned.get();
    Fixture f{memory, std::make_unique<ChainStore>(std::move(owned))};
    for (const EdgeModel& e : edges) EXPECT_TRUE(insertOne(f.store->edges(), e).ok());
    return f;
}

std::vector<std::string> froms(const std::vector<EdgeModel>& edges) {
    std::vector<std::string> out;
    for (const EdgeModel& e : edges) out.push_back(e.From + e.To);
    return out;
}

// The edges whose "from" is one of `values`, by findInNaturalOrder.
Result<std::vector<EdgeModel>> edgesFrom(const Fixture& f, const std::vector<std::string>& values) {
    Result<std::vector<EdgeModel>> read;
    read.error = findInNaturalOrder(f.store->edges(), "from", values, appendDecoded(read.value));
    return read;
}

TEST(FindInNaturalOrder, NaturalOrderAcrossValuesLongListsIncluded) {
    const Fixture f = storeWith({edge("b", "x"), edge("a", "y"), edge("c", "z"), edge("b", "w"), edge("a", "v")});
    const std::vector<std::string> expected{"bx", "ay", "bw", "av"};

    Result<std::vector<EdgeModel>> read = edgesFrom(f, {"a", "b", "q"});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(froms(read.value), expected);

    // A long list, values asked for twice among them: the same answer, each document once.
    std::vector<std::string> many{"a", "b"};
    for (int i = 0; i < 20'000; ++i) many.push_back("q" + std::to_string(i));
    many.emplace_back(std::size_t{4} << 20, 'q');
    many.emplace_back("b");
    read = edgesFrom(f, many);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(froms(read.value), expected);

    read = edgesFrom(f, {});
    EXPECT_TRUE(read.ok());
    EXPECT_TRUE(read.value.empty());
}

// The run-log lines `action` writes that contain `text`.
int linesContaining(const std::function<void()>& action, std::string_view text) {
    ::testing::internal::CaptureStdout();
    action();
    const std::string out = ::testing::internal::GetCapturedStdout();
    int count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
    return count;
}

TEST(PathsBetween, FailedReadsAreLoggedAndAnswerWhatWasRead) {
    const Fixture f = storeWith({edge("a", "t"), edge("t", "b")});
    NetworkModel found;
    ASSERT_EQ(linesContaining([&] { found = pathsBetween(*f.store, "a", "b", 2); }, "memory store"), 0);
    ASSERT_TRUE(found.Edges);
    EXPECT_EQ(froms(*found.Edges), (std::vector<std::string>{"at", "tb"}));
    ASSERT_EQ(found.Nodes->size(), 1u);  // no node stored: the all-empty one of "a" alone
    EXPECT_EQ(found.Nodes->front().Id, "");

    // Reads of nodes fail: the node lookup of "a" and the read of the ends, one line each.
    f.memory->fail(MemoryStore::Operation::Find, "nodes");
    EXPECT_EQ(linesContaining([&] { found = pathsBetween(*f.store, "a", "b", 2); },
                              MemoryStore::refusalText(MemoryStore::Operation::Find, "nodes")),
              2);
    ASSERT_TRUE(found.Edges);
    EXPECT_EQ(found.Edges->size(), 2u);

    // The first read of edges fails: nothing is reached, one line, no edges.
    f.memory->fail(MemoryStore::Operation::Find, "edges");
    EXPECT_EQ(linesContaining([&] { found = pathsBetween(*f.store, "a", "b", 2); },
                              MemoryStore::refusalText(MemoryStore::Operation::Find, "edges")),
              1);
    EXPECT_FALSE(found.Edges);
    EXPECT_EQ(found.Nodes->size(), 1u);
}

// A document of a level that does not decode ends that level's edges there,
// in natural order, and costs one run-log line; the search goes on.
TEST(PathsBetween, ADocumentThatDoesNotDecodeEndsItsLevelThere) {
    const Fixture f = storeWith({edge("a", "t1"), edge("t1", "b")});
    BsonDoc bad;  // a -> t3 with a label that is a text
    BSON_APPEND_UTF8(bad.get(), "from", "a");
    BSON_APPEND_UTF8(bad.get(), "to", "t3");
    BSON_APPEND_UTF8(bad.get(), "label", "much");
    ASSERT_TRUE(f.memory->insert("edges", bad.get()).ok());
    for (const EdgeModel& e : {edge("a", "t2"), edge("t2", "b"), edge("t3", "b")})
        ASSERT_TRUE(insertOne(f.store->edges(), e).ok());

    NetworkModel found;
    EXPECT_EQ(linesContaining([&] { found = pathsBetween(*f.store, "a", "b", 2); }, "\"label\" cannot be read"), 1);
    ASSERT_TRUE(found.Edges);
    EXPECT_EQ(froms(*found.Edges), (std::vector<std::string>{"at1", "t1b"}));  // a -> t2 came after it

    // Backward: b's level ends at the same kind of document; t1 -> b stands before it.
    BsonDoc badInto;
    BSON_APPEND_UTF8(badInto.get(), "from", "t9");
    BSON_APPEND_UTF8(badInto.get(), "to", "b");
    BSON_APPEND_UTF8(badInto.get(), "blockheight", "high");
    ASSERT_TRUE(f.memory->insert("edges", badInto.get()).ok());
    ASSERT_TRUE(insertOne(f.store->edges(), edge("t2", "b")).ok());
    EXPECT_EQ(linesContaining([&] { found = pathsBetween(*f.store, "a", "b", 2); }, "cannot be read"), 2);
    ASSERT_TRUE(found.Edges);
    EXPECT_EQ(froms(*found.Edges), (std::vector<std::string>{"at1", "t1b"}));
}

}  // namespace
