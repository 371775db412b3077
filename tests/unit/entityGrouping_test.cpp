// The entity grouping over hand-made chains in an in-memory store: exact
// groupings, ids and heights, batches of every size, edges of one
// transaction far apart, the fast walk's last whole block, and a batch cut
// off between its writes.
#include "entity/entityGrouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "entity/entityLookup.hpp"
#include "memoryStore.hpp"
#include "store/entityStore.hpp"

using namespace chainflow;

namespace {

// A transaction of a hand-made chain: input addresses with their amounts,
// output addresses with theirs.
struct HandTx {
    std::string txid;
    std::int64_t height;
    // The order counts: the first address gives a new entity its id, and add() stores its edge
    // before the outputs.
    std::vector<std::pair<std::string, double>> inputs;
    std::vector<std::pair<std::string, double>> outputs;
};

// A chain store over a memory store, with helpers that write edges, run the grouping and read back
// what it stored.
struct Chain {
    // Not owned: the chain store holds the memory store. The pointer stays valid as long as
    // `store` does, and lets a test set failures and read raw records.
    MemoryStore* memory;
    std::unique_ptr<ChainStore> store;

    Chain() {
        auto owned = std::make_unique<MemoryStore>();
        // Taken before the move; moving a unique_ptr leaves the object where it is.
        memory = owned.get();
        store = std::make_unique<ChainStore>(std::move(owned));
    }

    // An input edge runs from the address to the txid, an output edge from the txid to the
    // address. Tests call this directly when they need an edge order that add() does not give.
    void edge(const std::string& txid, const std::string& from, const std::string& to, double amount,
              std::int64_t height) const {
        EXPECT_TRUE(insertOne(store->edges(), EdgeModel{txid, from, to, amount, "to", height}).ok());
    }

    // Edges as a walk stores them: the first input, every output, the other inputs.
    void add(const HandTx& tx) const {
        for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
            edge(tx.txid, tx.inputs[i].first, tx.txid, tx.inputs[i].second, tx.height);
            if (i == 0)
                for (const auto& [address, amount] : tx.outputs) edge(tx.txid, tx.txid, address, amount, tx.height);
        }
    }

    // Runs one update and expects it to succeed, so tests of a refused or stopped update call
    // updateEntities themselves.
    GroupingReport update(std::int64_t batchEdges = 20000) const {
        Result<GroupingReport> r = updateEntities(*store, GroupingConfig{.batchEdges = batchEdges});
        EXPECT_TRUE(r.ok()) << r.error.text;
        return r.value;
    }

    // Each grouped address with the id of its entity. An address that was never joined with
    // another has no entry.
    std::map<std::string, std::string> members() const {
        std::map<std::string, std::string> out;
        for (const EntityModel& m : memory->records<EntityModel>("entities")) out[m.Address] = m.Entity;
        return out;
    }

    // Each entity's size, first height and last height, in that order.
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t>> infos() const {
        std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
        for (const EntityInfoModel& i : memory->records<EntityInfoModel>("entityInfo"))
            out[i.Entity] = {i.Size, i.FirstHeight, i.LastHeight};
        return out;
    }
};

using Members = std::map<std::string, std::string>;
using Infos = std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t>>;

// Transactions in stored order and the state expected after them. `joining` counts those with at
// least two distinct input addresses that are not mixing, even when the addresses already share an
// entity.
struct GroupingCase {
    const char* name;
    std::vector<HandTx> txs;
    Members members;
    Infos infos;
    std::int64_t joining;
    std::int64_t mixing;
};

// In the merge case t1 makes entity a of two and t2 entity c of three. t3 spends from b and e, so
// the two become one of five under c, with heights 1 to 3. With equal sizes the order of inputs
// decides: t3 meets c first, which is in d, so d stays although b is older. In the case of
// repeated spending, t1 has only one distinct input and makes no entity, which is why b's heights
// start at 6 and not at 4.
const std::vector<GroupingCase>& groupingCases() {
    static const std::vector<GroupingCase> cases = {
        {"two transactions sharing an input join three addresses",
         {{"t1", 5, {{"a", 1}, {"b", 2}}, {{"x", 3}}}, {"t2", 7, {{"b", 4}, {"c", 1}}, {{"y", 5}}}},
         {{"a", "a"}, {"b", "a"}, {"c", "a"}},
         {{"a", {3, 5, 7}}},
         2,
         0},
        {"a mixing transaction joins nothing",
         {{"t1", 5, {{"a", 1}, {"b", 1}}, {{"x", 1}, {"y", 1}}}},
         {},
         {},
         0,
         1},
        {"equal amounts to one address are no mixing",
         {{"t1", 5, {{"a", 1}, {"b", 1}}, {{"x", 1}, {"y", 2}}}},
         {{"a", "a"}, {"b", "a"}},
         {{"a", {2, 5, 5}}},
         1,
         0},
        {"a merge moves the smaller entity into the larger",
         {{"t1", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}},
          {"t2", 2, {{"c", 1}, {"d", 1}, {"e", 1}}, {{"z", 3}}},
          {"t3", 3, {{"b", 1}, {"e", 1}}, {{"z", 2}}}},
         {{"a", "c"}, {"b", "c"}, {"c", "c"}, {"d", "c"}, {"e", "c"}},
         {{"c", {5, 1, 3}}},
         3,
         0},
        {"an address only ever paid, or spending alone, stays alone",
         {{"t1", 1, {{"a", 1}}, {{"p", 1}}}, {"t2", 2, {{"b", 1}, {"c", 1}}, {{"p", 2}}}},
         {{"b", "b"}, {"c", "b"}},
         {{"b", {2, 2, 2}}},
         1,
         0},
        {"equal sizes: the entity met first among the inputs keeps its id",
         {{"t1", 1, {{"b", 1}, {"a", 1}}, {{"z", 1}}},
          {"t2", 2, {{"d", 1}, {"c", 1}}, {{"z", 1}}},
          {"t3", 3, {{"c", 1}, {"a", 1}}, {{"z", 1}}}},
         {{"a", "d"}, {"b", "d"}, {"c", "d"}, {"d", "d"}},
         {{"d", {4, 1, 3}}},
         3,
         0},
        {"an address spending twice in one transaction counts once",
         {{"t1", 4, {{"a", 1}, {"a", 2}}, {{"z", 3}}}, {"t2", 6, {{"b", 1}, {"a", 5}, {"b", 2}}, {{"z", 8}}}},
         {{"a", "b"}, {"b", "b"}},
         {{"b", {2, 6, 6}}},
         1,
         0},
        {"a transaction within one entity widens its heights",
         {{"t1", 4, {{"a", 1}, {"b", 2}}, {{"z", 3}}}, {"t2", 9, {{"b", 1}, {"a", 3}}, {{"z", 4}}}},
         {{"a", "a"}, {"b", "a"}},
         {{"a", {2, 4, 9}}},
         2,
         0},
    };
    return cases;
}

TEST(EntityGrouping, HandMadeChainsInBatchesOfEverySize) {
    for (const GroupingCase& c : groupingCases()) {
        // Small batches cut a transaction's edges apart, and the result must not depend on where
        // the cut falls. One update goes on until all edges are grouped, whatever the batch size.
        for (std::int64_t batch : {1, 2, 3, 5, 20000}) {
            // A fresh chain for each size, since the grouping state is kept in the store.
            Chain chain;
            for (const HandTx& tx : c.txs) chain.add(tx);
            const GroupingReport report = chain.update(batch);
            EXPECT_EQ(chain.members(), c.members) << c.name << ", batches of " << batch;
            EXPECT_EQ(chain.infos(), c.infos) << c.name << ", batches of " << batch;
            EXPECT_EQ(report.after.Transactions, static_cast<std::int64_t>(c.txs.size())) << c.name;
            EXPECT_EQ(report.after.Joining, c.joining) << c.name;
            EXPECT_EQ(report.after.Mixing, c.mixing) << c.name;
            // Only grouped addresses count here; those that were just paid or that spend alone are
            // left out.
            EXPECT_EQ(report.after.Addresses, static_cast<std::int64_t>(c.members.size())) << c.name;
            EXPECT_EQ(report.after.Entities, static_cast<std::int64_t>(c.infos.size())) << c.name;
        }
    }
}

TEST(EntityGrouping, OnlyNewTransactionsAreGroupedByALaterUpdate) {
    Chain chain;
    chain.add({"t1", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}});
    chain.update();
    // Nothing was added since the last update, so the totals must stand still.
    const GroupingReport again = chain.update();
    EXPECT_EQ(again.after.Transactions - again.before.Transactions, 0);
    chain.add({"t2", 2, {{"c", 1}, {"d", 1}, {"e", 1}}, {{"z", 3}}});
    chain.add({"t3", 3, {{"a", 1}, {"e", 1}}, {{"z", 2}}});
    // t3 joins an entity stored by the first update, {a, b}, with one made in this update, {c, d,
    // e}. The larger one keeps its id, and height 1 is carried over from the stored record.
    const GroupingReport later = chain.update();
    // The counts in a report are totals over all updates, so the work of one update is the
    // difference between after and before.
    EXPECT_EQ(later.after.Transactions - later.before.Transactions, 2);
    EXPECT_EQ(chain.infos(), (Infos{{"c", {5, 1, 3}}}));
    EXPECT_EQ(groupingSummary(later), "entities: 2 transactions grouped (2 joining, 0 mixing left out); "
                                      "5 addresses in 1 entities");
}

// A walk stopped within a transaction and run again stores its missing
// edges at the end: the transaction is still grouped once, where its first
// input edge lies, with all its input addresses.
TEST(EntityGrouping, EdgesOfOneTransactionFarApart) {
    for (std::int64_t batch : {1, 2, 20000}) {
        Chain chain;
        // t1 begins with one input and its output. Its inputs b and c follow only after the edges
        // of t2 and t3, in a later batch when batches are small.
        chain.edge("t1", "a", "t1", 1, 1);
        chain.edge("t1", "t1", "z", 1, 1);
        chain.add({"t2", 2, {{"c", 1}, {"d", 1}}, {{"z", 2}}});
        chain.add({"t3", 3, {{"d", 1}, {"e", 1}}, {{"z", 2}}});
        chain.edge("t1", "b", "t1", 1, 1);
        chain.edge("t1", "c", "t1", 1, 1);
        const GroupingReport report = chain.update(batch);
        // The late edges of t1 must not count as a fourth transaction.
        EXPECT_EQ(report.after.Transactions, 3);
        // t1's first input edge comes first: it joins a, b and c before t2 and t3 add d and e.
        EXPECT_EQ(chain.members(), (Members{{"a", "a"}, {"b", "a"}, {"c", "a"}, {"d", "a"}, {"e", "a"}}))
            << "batches of " << batch;
        // The id shows the order. Grouped at its last edge instead, t1 would meet {c, d, e}
        // already made by t2 and t3, and c would be the id.
        EXPECT_EQ(chain.infos(), (Infos{{"a", {5, 1, 3}}}));
    }
}

TEST(EntityGrouping, WaitsForBlocksTheFastWalkHasNotFinished) {
    Chain chain;
    chain.add({"t1", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}});
    chain.add({"t2", 2, {{"c", 1}, {"b", 1}}, {{"z", 2}}});
    // The state record of the fast walk, with height 1 as its last whole block. The other tests
    // store no such record, and there all edges are grouped.
    BsonDoc walk;
    BSON_APPEND_UTF8(walk.get(), "name", "fastWalk");
    BSON_APPEND_UTF8(walk.get(), "lastHash", "h1");
    BSON_APPEND_INT64(walk.get(), "lastHeight", 1);
    ASSERT_TRUE(chain.memory->insert("walkState", walk.get()).ok());
    // t2 lies at height 2, beyond that block, and has to wait although its edges are already
    // stored.
    EXPECT_EQ(chain.update().after.Transactions, 1);
    EXPECT_EQ(chain.infos(), (Infos{{"a", {2, 1, 1}}}));

    BsonDoc further;
    BSON_APPEND_UTF8(further.get(), "name", "fastWalk");
    BSON_APPEND_UTF8(further.get(), "lastHash", "h2");
    BSON_APPEND_INT64(further.get(), "lastHeight", 2);
    // Replaced rather than inserted, so that there is still one record named fastWalk.
    ASSERT_TRUE(chain.memory->replace("walkState", Filter().eq("name", std::string("fastWalk")), further.get()).ok());
    // The same edges are now within the finished blocks: t2 adds c to entity a, and the last
    // height becomes 2.
    EXPECT_EQ(chain.update().after.Transactions, 2);
    EXPECT_EQ(chain.infos(), (Infos{{"a", {3, 1, 2}}}));
}

// A batch whose writes stop after the members: the rerun applies the
// stored plan again and ends as one update without a stop.
TEST(EntityGrouping, ABatchCutOffBetweenItsWritesIsFinishedByTheRerun) {
    // Ten edges in all. The first input edge of t3 is the eighth, well past the first batch of
    // four, so its merge comes after t1 and t2 have been started on.
    const std::vector<HandTx> txs = {{"t1", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}},
                                     {"t2", 2, {{"c", 1}, {"d", 1}, {"e", 1}}, {{"z", 3}}},
                                     {"t3", 3, {{"a", 1}, {"e", 1}}, {{"z", 2}}}};
    // Both kinds of write to entityInfo are refused in turn. The merge by t3 leaves entity a
    // without members, so its record has to go, while c's record has to grow.
    for (MemoryStore::Operation failing : {MemoryStore::Operation::Update, MemoryStore::Operation::Remove}) {
        Chain chain;
        for (const HandTx& tx : txs) chain.add(tx);
        chain.memory->fail(failing, "entityInfo");
        ::testing::internal::CaptureStdout();
        const Result<GroupingReport> stopped = updateEntities(*chain.store, GroupingConfig{.batchEdges = 4});
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(stopped.ok());
        // Ends the refusals but keeps everything written so far, so the rerun starts from the
        // half-written state.
        chain.memory->heal();
        chain.update(4);
        // The same groups, size and heights as without a stop: no address is counted twice when
        // the plan is applied again.
        EXPECT_EQ(chain.members(), (Members{{"a", "c"}, {"b", "c"}, {"c", "c"}, {"d", "c"}, {"e", "c"}}));
        EXPECT_EQ(chain.infos(), (Infos{{"c", {5, 1, 3}}}));
    }
}

TEST(EntityGrouping, RefusesEdgesThatAreNotThoseGrouped) {
    Chain chain;
    chain.add({"t1", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}});
    chain.update();
    // An empty filter matches each edge. The members and the stored grouping state stay behind.
    ASSERT_TRUE(chain.memory->remove("edges", Filter()).ok());
    // t9 has the height, addresses and amounts of the removed t1. Only the txid differs, and that
    // is enough for the update to be refused.
    chain.add({"t9", 1, {{"a", 1}, {"b", 1}}, {{"z", 2}}});
    const Result<GroupingReport> refused = updateEntities(*chain.store, GroupingConfig{});
    EXPECT_EQ(refused.error.kind, ErrorKind::BadInput);
    EXPECT_NE(refused.error.text.find("not those grouped"), std::string::npos);
}

struct MixingCase {
    std::vector<std::pair<double, std::string_view>> outputs;
    bool mixing;
};

// Amounts are compared exactly. 0.1 + 0.2 is 0.30000000000000004 as a double and so differs from
// 0.3, 0.0 equals -0.0, and NaN equals nothing, not even another NaN. Equal amounts need not be
// neighbours, but they must go to different addresses.
TEST(EntityGrouping, EqualAmountsToDistinctAddresses) {
    const double nan = std::nan("");
    const MixingCase cases[] = {
        {{}, false},
        {{{1, "x"}}, false},
        {{{1, "x"}, {1, "y"}}, true},
        {{{1, "x"}, {2, "y"}, {1, "z"}}, true},
        {{{0.0, "x"}, {-0.0, "y"}}, true},
        {{{nan, "x"}, {nan, "y"}}, false},
        {{{1, "x"}, {1, "x"}}, false},
        {{{0.1 + 0.2, "x"}, {0.3, "y"}}, false},
    };
    for (const MixingCase& c : cases) EXPECT_EQ(paysEqualAmounts(c.outputs), c.mixing) << c.outputs.size();
}

TEST(EntityLookup, GroupedKnownAndUnknownAddresses) {
    Chain chain;
    chain.add({"t1", 3, {{"b", 1}, {"a", 1}, {"c", 1}}, {{"z", 2}}});
    // Only z gets a node. It is paid but never spends, so the node is what makes it known; a, b
    // and c are found through their entity.
    NodeModel z;
    z.Id = "z";
    z.Type = "address";
    ASSERT_TRUE(insertOne(chain.store->nodes(), z).ok());
    chain.update();

    const Result<std::optional<EntityView>> grouped = entityOfAddress(*chain.store, "c");
    // Both are checked, because a successful lookup may still hold no value, and the value is
    // dereferenced next.
    ASSERT_TRUE(grouped.ok() && grouped.value);
    EXPECT_EQ(grouped.value->Entity, "b");
    EXPECT_EQ(grouped.value->Size, 3);
    EXPECT_EQ(grouped.value->FirstHeight, 3);
    std::vector<std::string> members;
    // Skips one member and takes up to five. The members come in address order a, b, c and not in
    // input order b, a, c, so b and c are left. The empty Error lets the visit go on.
    ASSERT_TRUE(visitEntityMembers(*chain.store, *grouped.value, 1, 5, [&](std::string&& m) {
                    members.push_back(m);
                    return Error{};
                }).ok());
    EXPECT_EQ(members, (std::vector<std::string>{"b", "c"}));

    // A known address without an entity is answered as an entity of its own, under its own
    // address.
    const Result<std::optional<EntityView>> alone = entityOfAddress(*chain.store, "z");
    ASSERT_TRUE(alone.ok() && alone.value);
    EXPECT_EQ(alone.value->Entity, "z");
    EXPECT_FALSE(alone.value->grouped());
    EXPECT_FALSE(entityOfAddress(*chain.store, "nowhere").value.has_value());

    // One id for each address asked, in the order asked and with repeats kept. An unknown address
    // stands for itself here, while entityOfAddress gives no value for it.
    const Result<std::vector<std::string>> ids = entityIdsOf(*chain.store, {"a", "z", "c", "nowhere"});
    EXPECT_EQ(ids.value, (std::vector<std::string>{"b", "z", "b", "nowhere"}));
}

}  // namespace
