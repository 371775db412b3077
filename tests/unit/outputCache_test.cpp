// OutputCache: what it keeps within its budget, and what it drops first.
#include "chain/outputCache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testName.hpp"

using namespace chainflow;

namespace {

// Every id of these cases has outputs of the same cost.
std::vector<TxOutput> outputsOf(const std::string& id) { return {TxOutput{1.5, {"addr-" + id}}, TxOutput{2, {}}}; }
// Measured on "a", but it holds for the other one-letter ids too: their id and address texts have
// the same lengths, so budgets and used bytes can be counted in whole entries.
std::size_t entryCost() { return OutputCache::costOf("a", outputsOf("a")); }

struct Step {
    char op;  // 'p': put, 'g': get
    std::string id;
};

// The steps run in order on one fresh cache. `held` and `dropped` together name the ids that were
// put, and the size of `held` is also the expected number of entries.
struct BudgetCase {
    const char* name;
    double budgetEntries;  // the budget in entries of entryCost()
    std::vector<Step> steps;
    std::vector<std::string> held;
    std::vector<std::string> dropped;
};

// With room for two, put a, put b, get a leaves b as the oldest, so put c drops b. With a second
// put of a in place of the get, a stays the oldest and is the one to go.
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
    // The cast cuts off the fraction of a byte. 2.9 entries is still less than three whole ones,
    // so the third put drops the first id; 0.5 has no room for even one.
    OutputCache cache(static_cast<std::size_t>(c.budgetEntries * static_cast<double>(entryCost())));
    for (const Step& s : c.steps) {
        // A get step must hit, because a miss would leave the use order unchanged and the later
        // puts would test something else. Hence the fatal check.
        if (s.op == 'p') cache.put(s.id, outputsOf(s.id));
        else ASSERT_TRUE(cache.get(s.id)) << c.name << ": get " << s.id;
    }
    // Counted before the lookups below, which change the use order. No put follows them, so
    // looking one id up cannot push another out.
    EXPECT_EQ(cache.entries(), c.held.size()) << c.name;
    EXPECT_EQ(cache.usedBytes(), c.held.size() * entryCost()) << c.name;
    for (const std::string& id : c.dropped) EXPECT_FALSE(cache.get(id)) << c.name << ": " << id;
    for (const std::string& id : c.held) {
        const OutputCache::Outputs outputs = cache.get(id);
        // Fatal, since the size and the outputs below are read from this result and a miss has
        // none to read.
        ASSERT_TRUE(outputs) << c.name << ": " << id;
        ASSERT_EQ(outputs.size(), 2u);
        // The address contains the id, so outputs handed back for a different id would show here,
        // although their cost and count are the same.
        EXPECT_EQ(outputs.at(0).addresses, std::vector<std::string>{"addr-" + id});
    }
}
INSTANTIATE_TEST_SUITE_P(OutputCache, CacheBudget, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return testName(info.param.name); });

// The calls compared differ in one thing at a time: an id of 64 letters against one, one output
// against none, an address of 40 bytes against no address. The last is compared with a single bare
// output, so the output's own cost cannot hide a missing address cost.
TEST(OutputCache, TheCostGrowsWithTheIdTheOutputsAndTheirAddresses) {
    const std::size_t base = OutputCache::costOf("a", {});
    EXPECT_GT(OutputCache::costOf(std::string(64, 'a'), {}), base);
    EXPECT_GT(OutputCache::costOf("a", {TxOutput{}}), base);
    EXPECT_GT(OutputCache::costOf("a", {TxOutput{0, {std::string(40, 'x')}}}), OutputCache::costOf("a", {TxOutput{}}));
}

// The second put brings an empty list: replacing would leave no outputs, and counting twice would
// double the bytes. Room for ten entries rules out that anything is dropped for space.
TEST(OutputCache, APutOfAHeldIdKeepsTheFirstOutputs) {
    OutputCache cache(10 * entryCost());
    cache.put("a", outputsOf("a"));
    cache.put("a", {});
    ASSERT_TRUE(cache.get("a"));
    EXPECT_EQ(cache.get("a").size(), 2u);
    EXPECT_EQ(cache.usedBytes(), entryCost());
}

// Each list of outputs comes back as it was put: every value to the bit,
// every address with its bytes and its place.
struct KeptCase {
    const char* name;
    std::vector<TxOutput> outputs;
};

// The lengths 127 and 128 lie on either side of what seven bits can hold, and 20000 is past the
// 16383 of fourteen bits. The text with a zero byte is given its length of 5, as the constructor
// would otherwise stop at the zero.
const KeptCase kKeptCases[] = {
    {"no outputs", {}},
    {"outputs without addresses", {TxOutput{0, {}}, TxOutput{-0.0, {}}}},
    {"values as they are",
     {TxOutput{0.1, {"a"}}, TxOutput{20999999.97690000, {}}, TxOutput{std::numeric_limits<double>::denorm_min(), {}},
      TxOutput{-1e300, {}}, TxOutput{std::numeric_limits<double>::infinity(), {}}}},
    {"several addresses in their order", {TxOutput{1, {"b", "a", "b", ""}}, TxOutput{2, {"c"}}}},
    {"addresses longer than one length byte",
     {TxOutput{3, {std::string(127, 'x'), std::string(128, 'y'), std::string(20000, 'z')}}}},
    {"addresses of any bytes", {TxOutput{4, {std::string("a\0b\xff\x80", 5)}}}},
};

class CacheKeeps : public ::testing::TestWithParam<KeptCase> {};

TEST_P(CacheKeeps, TheOutputsAsTheyWerePut) {
    const KeptCase& c = GetParam();
    const std::string id(64, 'e');
    // One mebibyte is far above the largest case, about 20 kilobytes of addresses, so a miss
    // cannot be blamed on the budget.
    OutputCache cache(1 << 20);
    cache.put(id, c.outputs);
    const OutputCache::Outputs held = cache.get(id);
    ASSERT_TRUE(held);
    ASSERT_EQ(held.size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        const TxOutput o = held.at(i);
        // Compared as bytes because == calls -0.0 and 0 equal, and a lost sign would pass unseen.
        EXPECT_EQ(std::memcmp(&o.value, &c.outputs[i].value, sizeof o.value), 0) << "output " << i;
        EXPECT_EQ(o.addresses, c.outputs[i].addresses) << "output " << i;
    }
}
INSTANTIATE_TEST_SUITE_P(OutputCache, CacheKeeps, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return testName(info.param.name); });

// An id finds only what was put under the same text: a hex id in capitals,
// a shorter one, or one with a letter past 'f' is an id of its own.
TEST(OutputCache, AnIdFindsOnlyWhatWasPutUnderTheSameText) {
    const std::string lower = "00ff" + std::string(60, 'a');
    const std::string upper = "00FF" + std::string(60, 'A');
    const std::string notHex = "00fg" + std::string(60, 'a');
    // This is `lower` without its first four characters, so a lookup that went by the end of the
    // text would wrongly find it.
    const std::string shorter = std::string(60, 'a');
    OutputCache cache(1 << 20);
    cache.put(lower, {TxOutput{1, {}}});
    cache.put(upper, {TxOutput{2, {}}});
    cache.put(notHex, {TxOutput{3, {}}});
    EXPECT_EQ(cache.get(lower).at(0).value, 1);
    EXPECT_EQ(cache.get(upper).at(0).value, 2);
    EXPECT_EQ(cache.get(notHex).at(0).value, 3);
    EXPECT_FALSE(cache.get(shorter));
    // As long as `lower` and different in the last character alone, so a comparison that stops
    // early would take it for a hit.
    EXPECT_FALSE(cache.get("00ff" + std::string(59, 'a') + "b"));
    EXPECT_FALSE(cache.get(""));
    EXPECT_EQ(cache.entries(), 3u);
}

// A long run of puts and gets against a list in use order: the same ids held,
// the same dropped, the same bytes counted, through the index's growth and
// its removals.
TEST(OutputCache, AgreesWithAListInUseOrderOverALongRun) {
    // The fixed seed gives the same run each time, so a failing step number can be reproduced.
    std::mt19937 random(7);
    const auto idOf = [](std::size_t n) {
        // The factor is no multiple of the prime 1000003, so the numbers below 2000 give distinct,
        // scattered ids. Even ones are padded with zeros to 64 digits, odd ones stay at seven
        // digits or fewer.
        std::string id = std::to_string(n * 2654435761u % 1000003u);
        return n % 2 == 0 ? std::string(64 - id.size(), '0') + id : id;  // hex ids and others
    };
    // Hides the function of the same name above and makes entries of unequal cost: n = 7 gives
    // three outputs of 7, 7.5 and 8 with no, one and two addresses of seven letters.
    const auto outputsOf = [](std::size_t n) {
        std::vector<TxOutput> outputs(n % 4);
        for (std::size_t i = 0; i < outputs.size(); ++i)
            outputs[i] = TxOutput{static_cast<double>(n) + 0.5 * static_cast<double>(i),
                                  std::vector<std::string>(i, std::string(n % 50, 'q'))};
        return outputs;
    };
    // Room for about 300 small entries against 2000 possible ids, so the run has to drop many.
    const std::size_t budget = 300 * OutputCache::costOf(idOf(0), outputsOf(2));
    OutputCache cache(budget);
    std::list<std::size_t> order;  // newest first
    std::map<std::size_t, std::list<std::size_t>::iterator> where;
    std::size_t used = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::size_t n = random() % 2000;
        if (random() % 3 == 0) {
            const OutputCache::Outputs held = cache.get(idOf(n));
            auto it = where.find(n);
            ASSERT_EQ(static_cast<bool>(held), it != where.end()) << "step " << step << ", id " << n;
            if (!held) continue;
            // Moving the node by splice keeps the iterators in `where` valid; erasing and
            // inserting it again would not.
            order.splice(order.begin(), order, it->second);
            ASSERT_EQ(held.size(), outputsOf(n).size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                EXPECT_EQ(held.at(i).value, outputsOf(n)[i].value);
                EXPECT_EQ(held.at(i).addresses, outputsOf(n)[i].addresses);
            }
            continue;
        }
        cache.put(idOf(n), outputsOf(n));
        // A put of a held id changes neither the order nor the bytes, so the model skips it as
        // well.
        if (where.count(n) != 0) continue;
        order.push_front(n);
        where[n] = order.begin();
        used += OutputCache::costOf(idOf(n), outputsOf(n));
        // A loop, because costs differ and one large entry may push out several small ones. A
        // single entry is far below the budget, so the list cannot run empty here.
        while (used > budget) {
            // The cost and the map entry are both found through order.back(), so the node is
            // popped last.
            used -= OutputCache::costOf(idOf(order.back()), outputsOf(order.back()));
            where.erase(order.back());
            order.pop_back();
        }
        ASSERT_EQ(cache.entries(), order.size()) << "step " << step;
        ASSERT_EQ(cache.usedBytes(), used) << "step " << step;
    }
    // The final sweep also asks for ids that the last steps did not touch. These gets reorder
    // entries but drop none, so each answer still shows the state at the end of the run.
    for (std::size_t n = 0; n < 2000; ++n) EXPECT_EQ(static_cast<bool>(cache.get(idOf(n))), where.count(n) != 0);
}

TEST(OutputCache, AnEntryOverTheWholeBudgetTakesTheRestWithIt) {
    OutputCache cache(3 * entryCost());
    cache.put("a", outputsOf("a"));
    cache.put("b", outputsOf("b"));
    // The address alone takes four entry costs against a budget of three, so the new entry would
    // not fit even with a and b gone.
    cache.put("c", {TxOutput{1, {std::string(4 * entryCost(), 'x')}}});
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.usedBytes(), 0u);
    EXPECT_FALSE(cache.get("a"));
    EXPECT_FALSE(cache.get("c"));
    cache.put("d", outputsOf("d"));  // and the cache goes on from empty
    EXPECT_TRUE(cache.get("d"));
    EXPECT_EQ(cache.usedBytes(), entryCost());
}

// What the cache counts is what it holds: an entry of two short outputs and
// a hex id costs no more than its bytes, rounded as the heap rounds them.
TEST(OutputCache, AnEntryCostsLittleMoreThanItsBytes) {
    const std::string id(64, 'a');
    const std::vector<TxOutput> outputs{TxOutput{1, {std::string(34, 'x')}}, TxOutput{2, {std::string(34, 'y')}}};
    // 32 bytes for 64 hex digits at two a byte, and 44 per output, of which 8 are the value and 34
    // the address: 120 in all. The cost must therefore lie between 120 and 248.
    const std::size_t bytes = 32 + 2 * (8 + 1 + 1 + 34);
    EXPECT_GE(OutputCache::costOf(id, outputs), bytes);
    EXPECT_LE(OutputCache::costOf(id, outputs), bytes + 128);
}

}  // namespace
