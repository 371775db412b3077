// OutputCache: what it keeps within its budget, and what it drops first.
#include "chain/outputCache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testName.hpp"

using namespace chainflow;

namespace {

// Every id of these cases has outputs of the same cost.
std::vector<TxOutput> outputsOf(const std::string& id) { return {TxOutput{1.5, {"addr-" + id}}, TxOutput{2, {}}}; }
std::size_t entryCost() { return OutputCache::costOf("a", outputsOf("a")); }

struct Step {
    char op;  // 'p': put, 'g': get
    std::string id;
};

struct BudgetCase {
    const char* name;
    double budgetEntries;  // the budget in entries of entryCost()
    std::vector<Step> steps;
    std::vector<std::string> held;
    std::vector<std::string> dropped;
};

const BudgetCase kBudgetCases[] = {
    {"within the budget every entry stays", 3, {{'p', "a"}, {'p', "b"}, {'p', "c"}}, {"a", "b", "c"}, {}},
    {"past the budget the oldest goes", 2, {{'p', "a"}, {'p', "b"}, {'p', "c"}}, {"b", "c"}, {"a"}},
    {"a get makes an entry the newest", 2, {{'p', "a"}, {'p', "b"}, {'g', "a"}, {'p', "c"}}, {"a", "c"}, {"b"}},
    {"a second put of an id is no use of it", 2, {{'p', "a"}, {'p', "b"}, {'p', "a"}, {'p', "c"}}, {"b", "c"},
     {"a"}},
    {"an entry over the whole budget is not kept", 0.5, {{'p', "a"}}, {}, {"a"}},
    {"a budget of a fraction more holds no more entries", 2.9, {{'p', "a"}, {'p', "b"}, {'p', "c"}}, {"b", "c"},
     {"a"}},
};

class CacheBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(CacheBudget, KeepsTheNewestWithinTheBudget) {
    const BudgetCase& c = GetParam();
    OutputCache cache(static_cast<std::size_t>(c.budgetEntries * static_cast<double>(entryCost())));
    for (const Step& s : c.steps) {
        if (s.op == 'p') cache.put(s.id, outputsOf(s.id));
        else ASSERT_NE(cache.get(s.id), nullptr) << c.name << ": get " << s.id;
    }
    EXPECT_EQ(cache.entries(), c.held.size()) << c.name;
    EXPECT_EQ(cache.usedBytes(), c.held.size() * entryCost()) << c.name;
    for (const std::string& id : c.dropped) EXPECT_EQ(cache.get(id), nullptr) << c.name << ": " << id;
    for (const std::string& id : c.held) {
        const std::vector<TxOutput>* outputs = cache.get(id);
        ASSERT_NE(outputs, nullptr) << c.name << ": " << id;
        ASSERT_EQ(outputs->size(), 2u);
        EXPECT_EQ((*outputs)[0].addresses, std::vector<std::string>{"addr-" + id});
    }
}
INSTANTIATE_TEST_SUITE_P(OutputCache, CacheBudget, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST(OutputCache, TheCostGrowsWithTheIdTheOutputsAndTheirAddresses) {
    const std::size_t base = OutputCache::costOf("a", {});
    EXPECT_GT(OutputCache::costOf(std::string(64, 'a'), {}), base);
    EXPECT_GT(OutputCache::costOf("a", {TxOutput{}}), base);
    EXPECT_GT(OutputCache::costOf("a", {TxOutput{0, {std::string(40, 'x')}}}), OutputCache::costOf("a", {TxOutput{}}));
}

TEST(OutputCache, APutOfAHeldIdKeepsTheFirstOutputs) {
    OutputCache cache(10 * entryCost());
    cache.put("a", outputsOf("a"));
    cache.put("a", {});
    ASSERT_NE(cache.get("a"), nullptr);
    EXPECT_EQ(cache.get("a")->size(), 2u);
    EXPECT_EQ(cache.usedBytes(), entryCost());
}

}  // namespace
