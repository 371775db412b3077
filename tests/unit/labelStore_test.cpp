// Labels in the store: each address and label pair once, and their removal.
#include "store/labelStore.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "memoryStore.hpp"

using namespace chainflow;

namespace {

// All steps run against one store, so each outcome rests on the ones before it. The source is not
// part of a pair: the second step differs from the first only in its source and is reported as
// AlreadyPresent.
TEST(LabelStore, StoresEachPairOnceWhateverItsSource) {
    MemoryStore memory;
    const Collection labels{&memory, "labels"};
    ASSERT_TRUE(ensureLabelIndexes(labels).ok());
    struct Step {
        LabelModel label;
        LabelSave expected;
    };
    const Step steps[] = {
        {{"1A", "exchange", "a.csv"}, LabelSave::Stored},
        {{"1A", "exchange", "b.csv"}, LabelSave::AlreadyPresent},
        {{"1A", "mixer", "a.csv"}, LabelSave::Stored},
        {{"1B", "exchange", "a.csv"}, LabelSave::Stored},
    };
    for (const Step& step : steps) {
        const Result<LabelSave> saved = saveLabel(labels, step.label);
        ASSERT_TRUE(saved.ok()) << saved.error.text;
        EXPECT_EQ(saved.value, step.expected) << step.label.Address << " " << step.label.Label;
    }
    // Four steps hold three distinct pairs, (1A, exchange), (1A, mixer) and (1B, exchange). The
    // first record still has source "a.csv", which shows that the repeat from "b.csv" did not
    // overwrite it.
    const auto stored = memory.records<LabelModel>("labels");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].Source, "a.csv");

    // With a label given, only that pair of the address goes. The same removal again finds nothing
    // and reports 0. With std::nullopt the address alone decides, which takes the one label of 1B
    // and leaves (1A, exchange).
    EXPECT_EQ(removeLabels(labels, "1A", std::string("mixer")).value, 1);
    EXPECT_EQ(removeLabels(labels, "1A", std::string("mixer")).value, 0);
    EXPECT_EQ(removeLabels(labels, "1B", std::nullopt).value, 1);
    ASSERT_EQ(memory.records<LabelModel>("labels").size(), 1u);
    EXPECT_EQ(memory.records<LabelModel>("labels")[0].Address, "1A");
}

TEST(LabelStore, FailuresReachTheCaller) {
    MemoryStore memory;
    const Collection labels{&memory, "labels"};
    memory.fail(MemoryStore::Operation::Find, "labels");
    EXPECT_FALSE(saveLabel(labels, {"1A", "x", "f"}).ok());
    EXPECT_TRUE(memory.records<LabelModel>("labels").empty());  // a failed lookup stores nothing

    // A second store is needed because the first one refuses lookups, and saveLabel would stop
    // there before it reached the insert.
    MemoryStore refusing;
    const Collection other{&refusing, "labels"};
    refusing.fail(MemoryStore::Operation::Insert, "labels");
    const Result<LabelSave> saved = saveLabel(other, {"1A", "x", "f"});
    // Comparing the whole text shows that the store's own error is handed on, not replaced by a
    // new one.
    EXPECT_EQ(saved.error.text, MemoryStore::refusalText(MemoryStore::Operation::Insert, "labels"));
    // Refusals add up in the store until heal() is called. The insert stays refused here, which
    // does not matter to the removal or the index creation that follow.
    refusing.fail(MemoryStore::Operation::Remove, "labels");
    EXPECT_FALSE(removeLabels(other, "1A", std::nullopt).ok());
    refusing.fail(MemoryStore::Operation::CreateIndex, "labels");
    EXPECT_FALSE(ensureLabelIndexes(other).ok());
}

}  // namespace

namespace {

// Forwards to a memory store; after the first lookup by "address", another
// writer stores `raced` before the caller goes on.
class RacingWriter final : public DocumentStore {
public:
    // Keeps a reference to the memory store, which must outlive this object, and its own copy of
    // the label to be stored.
    RacingWriter(MemoryStore& memory, LabelModel raced) : memory_(memory), raced_(std::move(raced)) {}
    Error find(std::string_view c, const Filter& f, const FindOptions& o, const Visit& v) const override {
        return memory_.find(c, f, o, v);
    }
    // The lookup is finished before the raced label goes in, so the caller works from an answer
    // that is already out of date. Storing it first would let the lookup find the pair, and the
    // insert would then never collide.
    Error findIn(std::string_view c, std::string_view key, const std::vector<std::string_view>& values,
                 const Visit& v) const override {
        Error e = memory_.findIn(c, key, values, v);
        // A filled Address marks the race as still to come. Clearing raced_ below makes it happen
        // once; a second insert of the same pair would be refused by the unique index and fail the
        // expectation.
        if (!raced_.Address.empty()) {
            EXPECT_TRUE(insertOne(Collection{&memory_, std::string(c)}, raced_).ok());
            raced_ = {};
        }
        return e;
    }
    using DocumentStore::findIn;
    Error insert(std::string_view c, const bson_t* d) const override { return memory_.insert(c, d); }
    Error replace(std::string_view c, const Filter& f, const bson_t* d) const override {
        return memory_.replace(c, f, d);
    }
    Error upsertIncrement(std::string_view c, const Filter& f, std::string_view k, std::int64_t by) const override {
        return memory_.upsertIncrement(c, f, k, by);
    }
    Error createIndex(std::string_view c, const std::vector<std::string>& k) const override {
        return memory_.createIndex(c, k);
    }
    Error createUniqueIndex(std::string_view c, const std::vector<std::string>& k) const override {
        return memory_.createUniqueIndex(c, k);
    }
    Result<std::int64_t> remove(std::string_view c, const Filter& f) const override { return memory_.remove(c, f); }
    Error findRange(std::string_view c, const KeyRange& r, const Visit& v) const override {
        return memory_.findRange(c, r, v);
    }
    Result<std::int64_t> count(std::string_view c) const override { return memory_.count(c); }

private:
    MemoryStore& memory_;
    // Mutable because findIn is const in the interface but has to clear the label once it is
    // stored.
    mutable LabelModel raced_;
};

// Leaves the source out and keeps the order of the records, so comparing the result checks which
// pairs were stored and in what order.
std::vector<std::pair<std::string, std::string>> pairsOf(const MemoryStore& memory) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const LabelModel& l : memory.records<LabelModel>("labels")) pairs.emplace_back(l.Address, l.Label);
    return pairs;
}

TEST(LabelStore, BatchesStoreEachPairOnceInOrder) {
    MemoryStore memory;
    const Collection labels{&memory, "labels"};
    ASSERT_TRUE(ensureLabelIndexes(labels).ok());
    // Stored ahead of the batch, so this pair is the first record and the second batch entry finds
    // it present.
    ASSERT_TRUE(saveLabel(labels, {"1B", "exchange", "old.csv"}).ok());
    const std::vector<LabelModel> batch = {
        {"1A", "exchange", "f"}, {"1B", "exchange", "f"},  // stored before
        {"1A", "mixer", "f"},    {"1A", "exchange", "g"},  // twice in the batch, another source
        {"1C", "exchange", "f"},
    };
    const Result<std::vector<LabelSave>> saved = saveLabels(labels, batch);
    ASSERT_TRUE(saved.ok()) << saved.error.text;
    using enum LabelSave;
    // There is one outcome for each batch entry, at the same position. Entry 1 was stored before
    // the batch, and entry 3 repeats entry 0 with another source, so both are AlreadyPresent.
    EXPECT_EQ(saved.value, (std::vector<LabelSave>{Stored, AlreadyPresent, Stored, AlreadyPresent, Stored}));
    EXPECT_EQ(pairsOf(memory), (std::vector<std::pair<std::string, std::string>>{
                                   {"1B", "exchange"}, {"1A", "exchange"}, {"1A", "mixer"}, {"1C", "exchange"}}));
    // Record 1 is (1A, exchange). Its source is "f" from the first entry of the batch, not "g"
    // from the repeat.
    EXPECT_EQ(memory.records<LabelModel>("labels")[1].Source, "f");

    // The same batch again stores nothing.
    const Result<std::vector<LabelSave>> again = saveLabels(labels, batch);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value, std::vector<LabelSave>(batch.size(), AlreadyPresent));
    EXPECT_EQ(memory.records<LabelModel>("labels").size(), 4u);
}

// The index is created directly on the memory store while the batch goes through the racing
// wrapper. Both work on the same records, so the index refuses the pair that the other writer got
// in first.
TEST(LabelStore, APairStoredByAnotherWriterDuringABatchCountsAsPresent) {
    MemoryStore memory;
    ASSERT_TRUE(ensureLabelIndexes(Collection{&memory, "labels"}).ok());
    RacingWriter racing(memory, {"1B", "mixer", "other.csv"});
    const Collection labels{&racing, "labels"};
    const std::vector<LabelModel> batch = {{"1A", "x", "f"}, {"1B", "mixer", "f"}, {"1C", "y", "f"}};
    const Result<std::vector<LabelSave>> saved = saveLabels(labels, batch);
    ASSERT_TRUE(saved.ok()) << saved.error.text;
    // The bulk insert stored 1A before the unique index refused 1B; alone
    // again, 1A and 1B are found and 1C is stored.
    using enum LabelSave;
    // 1A counts as present although this very batch stored it, because the second attempt finds
    // the record left by the first. The outcome tells what the last attempt saw, not who wrote the
    // record.
    EXPECT_EQ(saved.value, (std::vector<LabelSave>{AlreadyPresent, AlreadyPresent, Stored}));
    EXPECT_EQ(pairsOf(memory),
              (std::vector<std::pair<std::string, std::string>>{{"1B", "mixer"}, {"1A", "x"}, {"1C", "y"}}));
}

// Each round uses a fresh store with a single refusal. With Find refused the lookup fails; with
// Insert refused the lookup passes on an empty collection and the insert fails. Either way nothing
// is stored.
TEST(LabelStore, BatchFailuresReachTheCaller) {
    for (MemoryStore::Operation failing : {MemoryStore::Operation::Find, MemoryStore::Operation::Insert}) {
        MemoryStore memory;
        const Collection labels{&memory, "labels"};
        memory.fail(failing, "labels");
        const Result<std::vector<LabelSave>> saved = saveLabels(labels, {{"1A", "x", "f"}});
        EXPECT_EQ(saved.error.text, MemoryStore::refusalText(failing, "labels"));
        EXPECT_TRUE(memory.records<LabelModel>("labels").empty());
    }
}

TEST(LabelStore, CountsLabelsOfAddressesWithoutARecord) {
    MemoryStore memory;
    const Collection addresses{&memory, "address"};
    ASSERT_TRUE(insertOne(addresses, AddressModel{"1A", 0, false}).ok());
    const Result<std::int64_t> unknown = countUnknownAddresses(addresses, {"1A", "1B", "1B", "1C", "1A"});
    ASSERT_TRUE(unknown.ok());
    // Occurrences are counted, not distinct addresses: 1B twice and 1C once make 3, while both
    // entries of 1A have a record and add nothing.
    EXPECT_EQ(unknown.value, 3);
    memory.fail(MemoryStore::Operation::Find, "address");
    EXPECT_FALSE(countUnknownAddresses(addresses, {"1A"}).ok());
}

}  // namespace
