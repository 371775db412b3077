// The chain store operations against an in-memory store that fails on demand:
// what is (not) stored, and that each failure costs exactly one run-log line.
#include "store/chainStore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memoryStore.hpp"
#include "store/blockDate.hpp"

using namespace chainflow;

namespace {

using Operation = MemoryStore::Operation;

using Fixture = MemoryChainStore;

// Each call gives a new store with its own memory behind it. Tests act through `store`, and use
// `memory` to set faults and to read the result directly.
Fixture makeStore() { return memoryChainStore(); }

// The run-log lines `action` writes (on standard output) that contain `text`.
int linesContaining(const std::function<void()>& action, std::string_view text) {
    ::testing::internal::CaptureStdout();
    action();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // This counts appearances of the text, which equals the number of lines while a line holds it
    // once. The text must not be empty, or the search would not move forward.
    int count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
    return count;
}

// Documents of `collection`, whatever their record kind: every stored document
// decodes as an all-empty HourCountModel too, its keys unknown to it.
std::size_t stored(const MemoryStore& memory, std::string_view collection) {
    return memory.records<HourCountModel>(collection).size();
}

// The tests copy this edge and change one field. Another Arrows leaves it the same edge; another
// Txid or BlockHeight makes it a different one.
const EdgeModel kEdge{"t1", "A", "t1", 0.5, "to", 7};

NodeModel node(std::string id, std::string group = "", std::string type = "address") {
    NodeModel n;
    n.Id = std::move(id);
    n.Group = std::move(group);
    n.Type = std::move(type);
    return n;
}

// Only the hash is set, since that is the key by which a block is looked up; tx() does the same
// with the txid.
BlockModel block(std::string hash) {
    BlockModel b;
    b.Hash = std::move(hash);
    return b;
}

TxModel tx(std::string txid) {
    TxModel t;
    t.Txid = std::move(txid);
    return t;
}

// One save operation per record kind, with the collection it writes and a
// record that a second save must find.
struct SaveCase {
    std::string_view name;
    std::string_view collection;
    // The save returns nothing, so its outcome shows only in the run log and in the memory store.
    std::function<void(const ChainStore&)> save;
};

const SaveCase kSaveCases[] = {
    {"block", "blocks", [](const ChainStore& s) { s.saveBlock(block("b1")); }},
    {"tx", "txs", [](const ChainStore& s) { s.saveTx(tx("t1")); }},
    {"address", "address", [](const ChainStore& s) { s.saveAddress(AddressModel{"A", 0, false}); }},
    {"node", "nodes", [](const ChainStore& s) { s.saveNode(node("A")); }},
    {"edge", "edges", [](const ChainStore& s) { s.saveEdge(kEdge); }},
};

class SaveOperation : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveOperation, StoresOnceAndSilently) {
    const SaveCase& c = GetParam();
    Fixture f = makeStore();
    // Both saves run inside one capture, so a complaint about the repeated record would be counted
    // too.
    EXPECT_EQ(linesContaining([&] { c.save(*f.store); c.save(*f.store); }, "/"), 0) << c.name;
    EXPECT_EQ(stored(*f.memory, c.collection), 1u) << c.name;
}

TEST_P(SaveOperation, EachFailureStoresNothingAndLogsOneLine) {
    const SaveCase& c = GetParam();
    // A save looks for the record first and inserts it only if it is absent. With a failed Find it
    // must not go on to insert, or the count below would be 1.
    for (Operation failing : {Operation::Find, Operation::Insert}) {
        // A new store for each round keeps the fault set for Find from reaching the round for
        // Insert.
        Fixture f = makeStore();
        f.memory->fail(failing, std::string(c.collection));
        // Matching the text of the very fault that was set ties the logged line to this failure
        // and not to some other message.
        const std::string text = MemoryStore::refusalText(failing, c.collection);
        EXPECT_EQ(linesContaining([&] { c.save(*f.store); }, text), 1) << c.name << ": " << text;
        EXPECT_EQ(stored(*f.memory, c.collection), 0u) << c.name << ": " << text;
    }
}
INSTANTIATE_TEST_SUITE_P(ChainStore, SaveOperation, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A node is known by its Id alone: the second save differs in group and type, yet neither adds a
// record nor changes the first.
TEST(ChainStore, TheFirstSightingOfANodeWins) {
    Fixture f = makeStore();
    f.store->saveNode(node("A", "1", "address"));
    f.store->saveNode(node("A", "2", "tx"));
    const auto nodes = f.memory->records<NodeModel>("nodes");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].Group, "1");
    EXPECT_EQ(nodes[0].Type, "address");
}

TEST(ChainStore, AnEdgeOfTheSameIdentityRewritesItsArrows) {
    Fixture f = makeStore();
    f.store->saveEdge(kEdge);
    // Three saves leave two records: "from" replaces "to" in the first edge, and the txid "t2"
    // makes a second one.
    EdgeModel other = kEdge;
    other.Arrows = "from";
    f.store->saveEdge(other);
    EdgeModel otherTx = kEdge;
    otherTx.Txid = "t2";
    f.store->saveEdge(otherTx);
    const auto edges = f.memory->records<EdgeModel>("edges");
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].Arrows, "from");
    EXPECT_EQ(edges[1].Txid, "t2");
}

// The first save stores the edge, so the second finds it with other arrows and tries to replace
// it. Unlike a failed insert, which is logged and passed over, this failure exits with code 1. The
// threadsafe style runs the test again in a new process instead of only forking, so the exit does
// not end the test run.
TEST(ChainStoreDeathTest, AFailedEdgeRewriteEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Fixture f = makeStore();
            f.store->saveEdge(kEdge);
            f.memory->fail(Operation::Replace, "edges");
            EdgeModel other = kEdge;
            other.Arrows = "from";
            f.store->saveEdge(other);
        },
        ::testing::ExitedWithCode(1), "");
}

// The first two times are a minute apart in the same hour and the third is an hour later, hence
// counts of 2 and 1. Expected keys come from hourText(), so the test does not depend on the
// machine's zone.
TEST(ChainStore, HoursCountUnderTheirTwoDigitText) {
    Fixture f = makeStore();
    f.store->countHour(1231006505);
    f.store->countHour(1231006505 + 60);
    f.store->countHour(1231006505 + 3600);
    auto counts = f.memory->records<HourCountModel>("hourCounts");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].Hour, hourText(1231006505));
    EXPECT_EQ(counts[0].Count, 2);
    EXPECT_EQ(counts[1].Hour, hourText(1231006505 + 3600));
    EXPECT_EQ(counts[1].Count, 1);
}

TEST(ChainStore, AFailedHourCountLogsOneLineAndCountsNothing) {
    Fixture f = makeStore();
    f.memory->fail(Operation::Increment, "hourCounts");
    const std::string text = MemoryStore::refusalText(Operation::Increment, "hourCounts");
    EXPECT_EQ(linesContaining([&] { f.store->countHour(1231006505); }, text), 1);
    // A failed increment must not leave a record with a count of zero either.
    EXPECT_TRUE(f.memory->records<HourCountModel>("hourCounts").empty());
}

// Unlike the saves, these reads have a result to return, so the caller receives the failure and a
// log line here would report it twice.
TEST(ChainStore, GraphReadsReturnTheirFailureWithoutLogging) {
    Fixture f = makeStore();
    f.store->saveNode(node("A"));
    f.store->saveEdge(kEdge);
    const auto nodes = f.store->getAllNodes();
    ASSERT_TRUE(nodes.ok());
    EXPECT_EQ(nodes.value.size(), 1u);
    f.memory->fail(Operation::Find, "nodes");
    f.memory->fail(Operation::Find, "edges");
    int lines = linesContaining(
        [&] {
            EXPECT_FALSE(f.store->getAllNodes().ok());
            EXPECT_FALSE(f.store->getAllEdges().ok());
        },
        "memory store");
    EXPECT_EQ(lines, 0);
}

TEST(ChainStore, EachFailedIndexIsOneLine) {
    Fixture f = makeStore();
    // The fault is on one collection but meets each index asked of it. Three lines therefore also
    // show that ensureIndexes() goes on after a failure instead of stopping at the first.
    f.memory->fail(Operation::CreateIndex, "edges");
    const std::string text = MemoryStore::refusalText(Operation::CreateIndex, "edges");
    // "to", "from" and the five identity keys.
    EXPECT_EQ(linesContaining([&] { f.store->ensureIndexes(); }, text), 3);
}

// The batched operations of each record kind against the single ones: a
// batch insert is found by the batched lookup of its key, and the single
// save of the same record then stores nothing more.
struct BatchCase {
    std::string_view name;
    std::string_view collection;
    // The key of the record that both `insert` and `save` write; if they differed, the later save
    // would add a second document.
    std::string key;
    std::function<Error(const ChainStore&)> insert;
    // Keys found are put into the TextSet; the returned Error tells only whether the lookup itself
    // worked.
    std::function<Error(const ChainStore&, const std::vector<std::string_view>&, TextSet&)>
        lookUp;
    std::function<void(const ChainStore&)> save;
};

template <class Record>
Error insertOneBatch(const ChainStore& s, const Record& record) {
    RecordBatch<Record> batch;
    BsonDoc scratch;
    // A record that cannot be added ends the attempt before anything is sent to the store.
    if (Error e = batch.add(record, scratch); !e.ok()) return e;
    return s.insertAll(batch);
}

// Edges have no row here: they are looked up by txid, which several edges can share, and come back
// as whole records. They have a test of their own below.
const BatchCase kBatchCases[] = {
    {"block", "blocks", "b1", [](const ChainStore& s) { return insertOneBatch(s, block("b1")); },
     [](const ChainStore& s, const auto& k, auto& into) { return s.storedBlockHashes(k, into); },
     [](const ChainStore& s) { s.saveBlock(block("b1")); }},
    {"tx", "txs", "t1", [](const ChainStore& s) { return insertOneBatch(s, tx("t1")); },
     [](const ChainStore& s, const auto& k, auto& into) { return s.storedTxids(k, into); },
     [](const ChainStore& s) { s.saveTx(tx("t1")); }},
    {"address", "address", "A", [](const ChainStore& s) { return insertOneBatch(s, AddressModel{"A", 0, false}); },
     [](const ChainStore& s, const auto& k, auto& into) { return s.storedAddresses(k, into); },
     [](const ChainStore& s) { s.saveAddress(AddressModel{"A", 0, false}); }},
    {"node", "nodes", "A", [](const ChainStore& s) { return insertOneBatch(s, node("A")); },
     [](const ChainStore& s, const auto& k, auto& into) { return s.storedNodeIds(k, into); },
     [](const ChainStore& s) { s.saveNode(node("A")); }},
};

class BatchOperation : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchOperation, FindsWhatItInsertedByTheKeyTheSaveLooksUp) {
    const BatchCase& c = GetParam();
    Fixture f = makeStore();
    ASSERT_TRUE(c.insert(*f.store).ok()) << c.name;
    TextSet found;
    // The second key is not stored and must be missing from `found`, so a lookup that merely
    // echoed its keys would fail.
    ASSERT_TRUE(c.lookUp(*f.store, {c.key, "absent"}, found).ok()) << c.name;
    EXPECT_EQ(found.texts(), std::vector<std::string_view>{c.key}) << c.name;
    c.save(*f.store);
    EXPECT_EQ(stored(*f.memory, c.collection), 1u) << c.name;
}

TEST_P(BatchOperation, AFailedLookupIsReturnedAndNotLogged) {
    const BatchCase& c = GetParam();
    Fixture f = makeStore();
    f.memory->fail(Operation::Find, std::string(c.collection));
    TextSet found;
    int lines = linesContaining(
        [&] {
            // The error text must equal the store's own refusal, so the lookup passes it on
            // without adding to it.
            EXPECT_EQ(c.lookUp(*f.store, {c.key}, found).text, MemoryStore::refusalText(Operation::Find, c.collection));
        },
        "memory store");
    EXPECT_EQ(lines, 0) << c.name;
}
// The names are single plain words, which gtest takes as they are.
INSTANTIATE_TEST_SUITE_P(ChainStore, BatchOperation, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChainStore, EdgesOfTxidsAndTheirRewriteGoByTheEdgesIdentity) {
    Fixture f = makeStore();
    EdgeModel otherTx = kEdge;
    otherTx.Txid = "t2";
    RecordBatch<EdgeModel> batch;
    BsonDoc scratch;
    ASSERT_TRUE(batch.add(kEdge, scratch).ok());
    ASSERT_TRUE(batch.add(otherTx, scratch).ok());
    ASSERT_TRUE(f.store->insertAll(batch).ok());
    // The two edges differ only in Txid, so asking for "t1" must return one of them.
    const Result<std::vector<EdgeModel>> edges = f.store->edgesOfTxids({"t1"});
    ASSERT_TRUE(edges.ok());
    ASSERT_EQ(edges.value.size(), 1u);
    EXPECT_EQ(edges.value[0].Txid, "t1");

    EdgeModel rewritten = kEdge;
    rewritten.Arrows = "from";
    ASSERT_TRUE(f.store->rewriteEdge(rewritten).ok());
    // BlockHeight is part of the identity, so height 8 matches no stored edge. rewriteEdge() then
    // reports not found and inserts nothing: two records remain, and the "t2" edge keeps its
    // arrows.
    EdgeModel elsewhere = kEdge;
    elsewhere.BlockHeight += 1;
    EXPECT_TRUE(f.store->rewriteEdge(elsewhere).isNotFound());
    const auto stored = f.memory->records<EdgeModel>("edges");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].Arrows, "from");
    EXPECT_EQ(stored[1].Arrows, "to");
}

// countHour() takes a time and raiseHour() an hour text, but both must reach the same record: 1 +
// 4 = 5 in a single document.
TEST(ChainStore, RaiseHourSumsWhereCountHourAddsOne) {
    Fixture f = makeStore();
    const std::int64_t time = 1'700'000'000;
    f.store->countHour(time);
    ASSERT_TRUE(f.store->raiseHour(hourText(time), 4).ok());
    // Counts come back in the order of the hours asked for, with -1 for an hour that has no
    // record, which keeps it apart from a count of zero.
    const Result<std::vector<std::int64_t>> counts = f.store->hourCounts({hourText(time), "never"});
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value, (std::vector<std::int64_t>{5, -1}));
    EXPECT_EQ(f.memory->records<HourCountModel>("hourCounts").size(), 1u);
}

}  // namespace
