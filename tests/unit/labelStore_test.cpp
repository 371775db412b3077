// Labels in the store: each address and label pair once, and their removal.
#include "store/labelStore.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "memoryStore.hpp"

using namespace chainflow;

namespace {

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
    const auto stored = memory.records<LabelModel>("labels");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].Source, "a.csv");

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

    MemoryStore refusing;
    const Collection other{&refusing, "labels"};
    refusing.fail(MemoryStore::Operation::Insert, "labels");
    const Result<LabelSave> saved = saveLabel(other, {"1A", "x", "f"});
    EXPECT_EQ(saved.error.text, MemoryStore::refusalText(MemoryStore::Operation::Insert, "labels"));
    refusing.fail(MemoryStore::Operation::Remove, "labels");
    EXPECT_FALSE(removeLabels(other, "1A", std::nullopt).ok());
    refusing.fail(MemoryStore::Operation::CreateIndex, "labels");
    EXPECT_FALSE(ensureLabelIndexes(other).ok());
}

}  // namespace
