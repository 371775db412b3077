// The fast walk's batch plan: which records a batch decides to store, given
// what the store and the batches before it hold, and that what it writes is
// what a second look finds stored.
#include "chain/batchPlan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memoryStore.hpp"
#include "testName.hpp"
#include "store/blockDate.hpp"
#include "store/edgeIdentity.hpp"

using namespace chainflow;

namespace {

// One below the height of oneBlock(), whose block is therefore stored; a block at exactly this
// height is left out.
constexpr std::int64_t kStartFromBlock = 4;
constexpr std::int64_t kTime = 1'700'000'000;

// Block 5: a coinbase and t1, which spends A's 2.0 and pays B 1.5 and C 0.5.
std::vector<WalkBlock> oneBlock() {
    WalkBlock b;
    b.block.hash = "b5";
    b.block.height = 5;
    b.block.time = kTime;
    // The block lists both transactions, but only t1 gets a WalkTx below. The coinbase stays a
    // bare id, and the stored block ends up listing t1 alone.
    b.block.tx = {"cb", "t1"};
    WalkTx t;
    t.listed = "t1";
    t.tx.txid = "t1";
    t.tx.time = kTime;
    // Inputs and `spent` run in parallel: spent[0] is the output that vin[0] spends, so the two
    // lists have to grow together.
    t.tx.vin = {TxInput{"p0", 0}};
    t.tx.vout = {TxOutput{1.5, {"B"}}, TxOutput{0.5, {"C"}}};
    Spent s;
    s.output = TxOutput{2.0, {"A"}};
    t.spent = {s};
    b.txs = {t};
    return {b};
}

// What a plan holds, as sizes. hourPairs is the sum over plan.hours, and transactions counts those
// handled, whether or not a record is stored for them.
struct Counts {
    std::size_t blocks, txs, addresses, nodes, edges, rewrites, hourPairs;
    std::int64_t transactions;
};

// `given` changes the blocks, the stored keys or the earlier batch's keys in place before the
// decision is taken.
struct PlanCase {
    const char* name;
    std::function<void(std::vector<WalkBlock>&, StoredKeys&, BatchKeys&)> given;
    Counts want;
};

// t1 spends a second output of A's, of `value` coins.
void secondInputFromA(std::vector<WalkBlock>& b, double value) {
    WalkTx& t = b[0].txs[0];
    t.tx.vin.push_back(TxInput{"p1", 0});
    // A copy of the first spent output keeps A as the origin; only the value is changed below. The
    // value decides whether a new edge appears: 2.0 again gives the same edge, 3.0 a fourth one.
    t.spent.push_back(t.spent[0]);
    t.spent.back().output.value = value;
}

// The edge from t1 to B as the plan would build it, arrows "to" included. Its key has to match the
// one the writer works out, or the rows that call it stored would find nothing.
EdgeModel edgeToB() { return EdgeModel{"t1", "t1", "B", 1.5, "to", 5}; }

// The first row is the base for the others: addresses A, B, C; those and t1 as nodes; edges A>t1,
// t1>B, t1>C; and 1 input x 2 outputs = 2 hour pairs. With an unusable input the transaction
// record, its edges and its hour pairs fall away, but the nodes t1, B, C and the addresses B, C
// stay, and the transaction still counts as handled.
const PlanCase kPlanCases[] = {
    {"an empty store", [](auto&, auto&, auto&) {}, {1, 1, 3, 4, 3, 0, 2, 1}},
    {"its block stored", [](auto&, StoredKeys& s, auto&) { s.blocks.insert("b5"); }, {0, 1, 3, 4, 3, 0, 2, 1}},
    {"an address and a node stored",
     [](auto&, StoredKeys& s, auto&) {
         // Addresses and nodes are looked up separately: A loses its address record but keeps its
         // node, and B the other way round.
         s.addresses.insert("A");
         s.nodes.insert("B");
     },
     {1, 1, 2, 3, 3, 0, 2, 1}},
    {"an earlier batch holding the transaction and a node",
     [](auto&, auto&, BatchKeys& e) {
         // Keys held by an earlier batch count like stored ones, each for its own collection: the
         // transaction and its node drop out, while the three edges are still planned.
         e.txs.insert("t1");
         e.nodes.insert("t1");
     },
     {1, 0, 3, 3, 3, 0, 2, 1}},
    {"an edge stored with other arrows",
     [](auto&, StoredKeys& s, auto&) { s.edgeArrows[edgeKey(edgeToB())] = "from"; },
     {1, 1, 3, 4, 2, 1, 2, 1}},
    {"an edge stored as it is", [](auto&, StoredKeys& s, auto&) { s.edgeArrows[edgeKey(edgeToB())] = "to"; },
     {1, 1, 3, 4, 2, 0, 2, 1}},
    {"an input without its spent output",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b[0].txs[0].spent[0].error = Error::make(ErrorKind::BadReply, "x"); },
     {1, 0, 2, 3, 0, 0, 0, 1}},
    {"an input spending a position out of range",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b[0].txs[0].spent[0].outOfRange = true; },
     {1, 0, 2, 3, 0, 0, 0, 1}},
    {"a spent output that pays no address",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b[0].txs[0].spent[0].output.addresses.clear(); },
     {1, 0, 2, 3, 0, 0, 0, 1}},
    {"a transaction the node did not give",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b[0].txs[0].error = Error::make(ErrorKind::BadReply, "x"); },
     {1, 0, 0, 0, 0, 0, 0, 1}},
    {"a block at StartFromBlock",
     [](std::vector<WalkBlock>& b, auto&, auto&) {
         // The limit itself is excluded, so the block is not stored; with its transactions
         // cleared, nothing else is left to count.
         b[0].block.height = kStartFromBlock;
         b[0].txs.clear();
     },
     {0, 0, 0, 0, 0, 0, 0, 0}},
    {"the same block twice in the batch",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b.push_back(b[0]); },
     {1, 1, 3, 4, 3, 0, 4, 2}},
    {"an edge stored with other arrows, its block twice in the batch",
     [](std::vector<WalkBlock>& b, StoredKeys& s, auto&) {
         // The block's second pass must not ask for the same rewrite again: it stays at 1, while
         // hour pairs and transactions double to 4 and 2, since those count handling and not
         // records.
         s.edgeArrows[edgeKey(edgeToB())] = "from";
         b.push_back(b[0]);
     },
     {1, 1, 3, 4, 2, 1, 4, 2}},
    {"a second input of the same origin and value",
     [](std::vector<WalkBlock>& b, auto&, auto&) { secondInputFromA(b, 2.0); },
     {1, 1, 3, 4, 3, 0, 4, 1}},
    {"a second input of the same origin, of another value",
     [](std::vector<WalkBlock>& b, auto&, auto&) { secondInputFromA(b, 3.0); },
     {1, 1, 3, 4, 4, 0, 4, 1}},
    {"outputs of 0 and -0 coins to one address",
     [](std::vector<WalkBlock>& b, auto&, auto&) { b[0].txs[0].tx.vout = {TxOutput{0.0, {"B"}}, TxOutput{-0.0, {"B"}}}; },
     {1, 1, 2, 3, 2, 0, 2, 1}},
};

class PlanDecision : public ::testing::TestWithParam<PlanCase> {};

// Calls decide() directly with hand-made keys, so what counts as stored comes from the row and not
// from the store, which stays empty.
TEST_P(PlanDecision, StoresWhatNoStoreOrEarlierBatchHolds) {
    const PlanCase& c = GetParam();
    auto memory = std::make_unique<MemoryStore>();
    const ChainStore store(std::move(memory));
    const BatchWriter writer(store, kStartFromBlock);
    std::vector<WalkBlock> blocks = oneBlock();
    StoredKeys stored;
    BatchKeys earlier;
    // Has to run before decide(), which takes all three as they are then.
    c.given(blocks, stored, earlier);
    BatchPlan plan;
    writer.decide(blocks, stored, {&earlier}, plan);
    std::size_t pairs = 0;
    // Summed over the hours, so a row states one total however many hours the pairs fall into.
    for (const auto& [hour, by] : plan.hours) pairs += static_cast<std::size_t>(by);
    // Filled by position, so the order must follow the members of Counts; two swapped sizes would
    // still compile.
    const Counts got{plan.blocks.size(), plan.txs.size(),     plan.addresses.size(), plan.nodes.size(),
                     plan.edges.size(),  plan.rewrites.size(), pairs,                 plan.transactions};
    const Counts& w = c.want;
    EXPECT_EQ(got.blocks, w.blocks) << c.name;
    EXPECT_EQ(got.txs, w.txs) << c.name;
    EXPECT_EQ(got.addresses, w.addresses) << c.name;
    EXPECT_EQ(got.nodes, w.nodes) << c.name;
    EXPECT_EQ(got.edges, w.edges) << c.name;
    EXPECT_EQ(got.rewrites, w.rewrites) << c.name;
    EXPECT_EQ(got.hourPairs, w.hourPairs) << c.name;
    EXPECT_EQ(got.transactions, w.transactions) << c.name;
}
INSTANTIATE_TEST_SUITE_P(BatchPlan, PlanDecision, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return testName(info.param.name); });

// The plan of oneBlock() over what the store holds, written.
BatchPlan writeOneBlock(const BatchWriter& writer) {
    // Goes through plan(), which looks up in the store what is already there, and then
    // writeRecords(). The plan is returned because the hours and the transaction count are read
    // from it.
    BatchPlan plan;
    EXPECT_TRUE(writer.plan(oneBlock(), plan).ok());
    EXPECT_TRUE(writer.writeRecords(plan).ok());
    return plan;
}

TEST(BatchPlan, WritesTheRecordsInTheStandardWalksOrder) {
    MemoryChainStore s = memoryChainStore();
    const BatchPlan plan = writeOneBlock(BatchWriter(*s.store, kStartFromBlock));

    // The node order is the transaction, then its outputs, then its input. The edges below go the
    // other way, input first.
    std::vector<std::string> nodes;
    for (const NodeModel& n : s.memory->records<NodeModel>("nodes")) nodes.push_back(n.Id + ":" + n.Type);
    EXPECT_EQ(nodes, (std::vector<std::string>{"t1:tx", "B:address", "C:address", "A:address"}));
    std::vector<std::string> edges;
    for (const EdgeModel& e : s.memory->records<EdgeModel>("edges")) edges.push_back(e.From + ">" + e.To);
    EXPECT_EQ(edges, (std::vector<std::string>{"A>t1", "t1>B", "t1>C"}));
    const auto txs = s.memory->records<TxModel>("txs");
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].From, "A");
    // One field for two receivers: B and C are both paid, and the record holds C, the second
    // output's address.
    EXPECT_EQ(txs[0].To, "C");
    EXPECT_EQ(txs[0].BlockHeight, "5");
    const auto blocks = s.memory->records<BlockModel>("blocks");
    ASSERT_EQ(blocks.size(), 1u);
    // The id "cb", though listed in the block, is not stored with it.
    EXPECT_EQ(blocks[0].Tx, std::vector<std::string>{"t1"});
    // Block and transaction share kTime, so a single hour is expected.
    ASSERT_EQ(plan.hours.size(), 1u);
    EXPECT_EQ(plan.hours[0].first, hourText(kTime));
}

// The same writer plans the same block twice, with a write in between. This would fail if the keys
// of written records differed from the keys looked up, for instance in how an edge's value is put
// into its key.
TEST(BatchPlan, WhatItWroteIsFoundStoredTheNextTime) {
    MemoryChainStore s = memoryChainStore();
    const BatchWriter writer(*s.store, kStartFromBlock);
    (void)writeOneBlock(writer);
    BatchPlan again;
    ASSERT_TRUE(writer.plan(oneBlock(), again).ok());
    // Sizes are unsigned, so the sum is 0 only if each list is empty.
    EXPECT_EQ(again.blocks.size() + again.txs.size() + again.addresses.size() + again.nodes.size() +
                  again.edges.size() + again.rewrites.size(),
              0u);
    EXPECT_EQ(again.transactions, 1);  // handled again, and counted: only the records are stored once
}

TEST(BatchPlan, AFailedLookupOrInsertIsReturned) {
    // The refused lookup comes out of plan(), the refused insert only later, out of
    // writeRecords().
    for (auto [operation, collection] : {std::pair{MemoryStore::Operation::Find, "nodes"},
                                         std::pair{MemoryStore::Operation::Insert, "edges"}}) {
        // A new store for each round, so the failure set in the first does not reach the second.
        MemoryChainStore s = memoryChainStore();
        s.memory->fail(operation, collection);
        const BatchWriter writer(*s.store, kStartFromBlock);
        BatchPlan plan;
        Error e = writer.plan(oneBlock(), plan);
        // Skipped after a failed plan, so e still holds the lookup's error for the comparison.
        if (e.ok()) e = writer.writeRecords(plan);
        EXPECT_EQ(e.text, MemoryStore::refusalText(operation, collection));
    }
}

// The collections are inserted side by side: a failed one leaves the others
// stored, and of two failures the earlier collection's is the one returned.
TEST(BatchPlan, OfFailedInsertsTheFirstCollectionsIsReturnedAndTheOthersAreStored) {
    MemoryChainStore s = memoryChainStore();
    // Edges are set to fail before txs, yet the error of txs is expected: the order of the
    // collections decides, not the order of this setup.
    s.memory->fail(MemoryStore::Operation::Insert, "edges");
    s.memory->fail(MemoryStore::Operation::Insert, "txs");
    const BatchWriter writer(*s.store, kStartFromBlock);
    BatchPlan plan;
    // Only inserts are refused, so the lookups behind the plan still succeed.
    ASSERT_TRUE(writer.plan(oneBlock(), plan).ok());
    EXPECT_EQ(writer.writeRecords(plan).text, MemoryStore::refusalText(MemoryStore::Operation::Insert, "txs"));
    // The collections that did not fail hold their full records, 1 block and 4 nodes: a failure
    // elsewhere neither stops nor undoes them.
    EXPECT_EQ(s.memory->records<BlockModel>("blocks").size(), 1u);
    EXPECT_EQ(s.memory->records<NodeModel>("nodes").size(), 4u);
    EXPECT_EQ(s.memory->records<TxModel>("txs").size(), 0u);
    EXPECT_EQ(s.memory->records<EdgeModel>("edges").size(), 0u);
}

}  // namespace
