// The fast walk's progress record: its stored form, the lease two walks
// share, and the hour counts it makes sure of.
#include "store/walkState.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <limits>
#include <string>
#include <string_view>

#include "memoryStore.hpp"
#include "testName.hpp"

using namespace chainflow;

namespace {

// Far longer than a test runs, so a lease of this length cannot expire halfway through one.
constexpr auto kLong = std::chrono::seconds(3600);
constexpr auto kNoPatience = std::chrono::seconds(0);

// A record with only the progress fields set. The stored document also carries a name, version,
// owner and lease end, which the tests using this helper never fill in. The JSON test spells out
// the genesis, start block and pending entry, so a change here must be made there too.
WalkStateModel progress(std::string lastHash, std::int64_t height) {
    WalkStateModel r;
    r.Genesis = "g";
    r.StartFromBlock = -1;
    r.LastHash = std::move(lastHash);
    r.LastHeight = height;
    r.Pending = {PendingCountModel{"07", 3, 2}};
    return r;
}

// The one stored document as canonical extended JSON (which shows the BSON types).
std::string storedJson(const ChainStore& store) {
    // Reads with an empty filter, so a stray second document is counted too. The checks are EXPECT
    // because ASSERT returns without a value and does not compile in a function that returns a
    // string.
    const Collection& c = store.walkState();
    std::string out;
    int documents = 0;
    EXPECT_TRUE(c.store->find(c.name, Filter{}, FindOptions{}, [&](DocumentStore::Found f) {
                       // libbson allocates this text; it is copied into the string first and then
                       // released with bson_free.
                       char* text = bson_as_canonical_extended_json(f.doc, nullptr);
                       out = text;
                       bson_free(text);
                       ++documents;
                       return Error{};
                   }).ok());
    EXPECT_EQ(documents, 1);
    return out;
}

// Empties the text value that follows `prefix` in `json`.
void blankAfter(std::string& json, std::string_view prefix) {
    const std::size_t at = json.find(prefix);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // comparison.
    ASSERT_NE(at, std::string::npos) << prefix;
    const std::size_t from = at + prefix.size();
    // Erases up to the next quote, so the prefix must end with the value's opening quote: "owner"
    // : "x:1" becomes "owner" : "".
    json.erase(from, json.find('"', from) - from);
}

TEST(WalkState, StoresOneRecordOfFixedKeysAndTypes) {
    MemoryChainStore s = memoryChainStore();
    WalkState state(*s.store, kLong);
    ASSERT_TRUE(state.acquire(kNoPatience).ok());
    ASSERT_TRUE(state.save(progress("b9", 9)).ok());
    // A leading _id is cut from index 2 through its closing "}, ", which keeps the opening "{ " in
    // place for the comparison.
    std::string json = storedJson(*s.store);
    // The store's own _id, the owner and the lease's end vary; everything else is fixed.
    if (json.rfind("{ \"_id\" : { \"$oid\" : ", 0) == 0) json.erase(2, json.find("}, ") + 3 - 2);
    blankAfter(json, "\"owner\" : \"");
    blankAfter(json, "\"leaseUntil\" : { \"$numberLong\" : \"");
    // One acquire and one save leave the version at 2. Canonical form writes 64-bit integers as
    // $numberLong, so a field stored with a narrower type would fail here even with the same
    // value.
    EXPECT_EQ(json,
              "{ \"name\" : \"fastWalk\", \"version\" : { \"$numberLong\" : \"2\" }, \"owner\" : \"\", "
              "\"leaseUntil\" : { \"$numberLong\" : \"\" }, \"genesis\" : \"g\", \"startFromBlock\" : { "
              "\"$numberLong\" : \"-1\" }, \"lastHash\" : \"b9\", \"lastHeight\" : { \"$numberLong\" : \"9\" }, "
              "\"pending\" : [ { \"hour\" : \"07\", \"before\" : { \"$numberLong\" : \"3\" }, \"by\" : { "
              "\"$numberLong\" : \"2\" } } ] }");
}

TEST(WalkState, TheNextWalkFindsTheProgressOfTheLast) {
    MemoryChainStore s = memoryChainStore();
    {
        WalkState first(*s.store, kLong);
        Result<WalkStateModel> none = first.acquire(kNoPatience);
        ASSERT_TRUE(none.ok());
        // On an empty store acquire succeeds, and an empty LastHash tells the walk that there is
        // no progress yet.
        EXPECT_TRUE(none.value.LastHash.empty());
        ASSERT_TRUE(first.save(progress("b9", 9)).ok());
        // Releasing gives up the lease but keeps the record, which is why the second walk still
        // reads "b9".
        first.release();
    }
    WalkState second(*s.store, kLong);
    Result<WalkStateModel> found = second.acquire(kNoPatience);
    ASSERT_TRUE(found.ok()) << found.error.text;
    EXPECT_EQ(found.value.LastHash, "b9");
    EXPECT_EQ(found.value.LastHeight, 9);
    EXPECT_EQ(found.value.Genesis, "g");
    ASSERT_EQ(found.value.Pending.size(), 1u);
    EXPECT_EQ(found.value.Pending[0].By, 2);
}

// How a second walk meets the record the first left.
struct LeaseCase {
    const char* name;
    std::chrono::seconds firstLease;
    bool firstReleases;
    bool secondTakes;
};

// A lease of -1 seconds has ended before it starts, so expiry is tested without sleeping.
const LeaseCase kLeaseCases[] = {
    {"a live lease is held", kLong, false, false},
    {"a released lease is free", kLong, true, true},
    {"an expired lease is free", std::chrono::seconds(-1), false, true},
};

class Lease : public ::testing::TestWithParam<LeaseCase> {};

// Both walks stay alive until the test ends, so in the first case the second meets a lease whose
// holder still exists.
TEST_P(Lease, ASecondWalkTakesOnlyAFreeLease) {
    const LeaseCase& c = GetParam();
    MemoryChainStore s = memoryChainStore();
    WalkState first(*s.store, c.firstLease);
    ASSERT_TRUE(first.acquire(kNoPatience).ok());
    if (c.firstReleases) first.release();
    WalkState second(*s.store, kLong);
    const Result<WalkStateModel> got = second.acquire(kNoPatience);
    EXPECT_EQ(got.ok(), c.secondTakes) << c.name << ": " << got.error.text;
    if (!c.secondTakes) {
        EXPECT_EQ(got.error.kind, ErrorKind::LeaseHeld) << c.name;
        EXPECT_NE(got.error.text.find("another fast walk"), std::string::npos) << got.error.text;
    }
    if (c.secondTakes) {
        // Once the second walk holds the lease, the first one's save must be refused with the same
        // error kind as a refused acquire; otherwise a walk that lost its lease could overwrite
        // newer progress. The second's save comes afterwards to show that the refused one did not
        // disturb its hold.
        const Error lost = first.save(progress("b1", 1));
        EXPECT_EQ(lost.kind, ErrorKind::LeaseHeld) << c.name << ": " << lost.text;
        EXPECT_TRUE(second.save(progress("b2", 2)).ok()) << c.name;
    }
}
// GoogleTest wants only letters, digits and underscores in these names, so "a live lease is held"
// becomes "a_live_lease_is_held". Case names must still differ after that change.
INSTANTIATE_TEST_SUITE_P(WalkState, Lease, ::testing::ValuesIn(kLeaseCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST(WalkState, ALeaseOfAProcessOfThisHostThatIsGoneIsFreeAtOnce) {
    MemoryChainStore s = memoryChainStore();
    char host[256] = {};
    // The last byte is held back and stays zero, since a truncated host name may come without a
    // terminator.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    WalkStateModel gone;
    gone.Name = "fastWalk";
    gone.Version = 4;
    // The owner text holds the host, the process id and a tail. The host must be this machine's
    // own, as only here can the id be looked up.
    gone.Owner = std::string(host) + ":999999999:0000abcd";  // above any pid
    // The latest possible end rules out expiry, so acquire can succeed only by finding that the
    // owner is gone.
    gone.LeaseUntil = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(insertOne(s.store->walkState(), gone).ok());
    WalkState state(*s.store, kLong);
    EXPECT_TRUE(state.acquire(kNoPatience).ok());
}

TEST(WalkState, ApplyCountsRaisesOnlyTheCountersStillAtTheirValueBefore) {
    MemoryChainStore s = memoryChainStore();
    ASSERT_TRUE(s.store->raiseHour("01", 5).ok());
    ASSERT_TRUE(s.store->raiseHour("02", 7).ok());
    WalkState state(*s.store, kLong);
    // Each entry gives the hour, the value expected before the raise, and the amount. A value
    // before of -1 means the counter does not exist yet, the same number hourCounts gives for a
    // missing one.
    const std::vector<PendingCountModel> pending{{"01", 5, 3}, {"02", 6, 3}, {"03", -1, 4}};
    // The second run must change nothing: "01" went from 5 to 8 in the first, so it no longer
    // stands at 5, and "03" went from -1 to 4. A walk can therefore repeat its pending counts
    // without counting twice.
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(state.applyCounts(pending).ok());
    const Result<std::vector<std::int64_t>> counts = s.store->hourCounts({"01", "02", "03", "04"});
    ASSERT_TRUE(counts.ok());
    // 01 raised once, 02 raised already (not at 6), 03 made once, 04 never counted.
    EXPECT_EQ(counts.value, (std::vector<std::int64_t>{8, 7, 4, -1}));
}

TEST(WalkState, AStoreFailureIsReturnedNotTakenForALostLease) {
    MemoryChainStore s = memoryChainStore();
    WalkState state(*s.store, kLong);
    ASSERT_TRUE(state.acquire(kNoPatience).ok());
    // Set after acquire, so that the save is the call that meets the refusal.
    s.memory->fail(MemoryStore::Operation::Replace, "walkState");
    const Error e = state.save(progress("b1", 1));
    EXPECT_EQ(e.text, MemoryStore::refusalText(MemoryStore::Operation::Replace, "walkState"));
    // The kind must differ from a lost lease, as a caller may treat the two differently.
    EXPECT_NE(e.kind, ErrorKind::LeaseHeld);
}

}  // namespace
