// TextSet: the same answers as a standard set over any mix of inserts and
// probes, across its growth, for texts that differ only in their tails.
#include "base/textSet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using namespace chainflow;

namespace {

TEST(TextSet, AnswersAsAStandardSetOverRandomOperations) {
    std::mt19937_64 random(7);
    TextSet set;
    std::unordered_set<std::string> reference;
    std::vector<std::string> order;
    // Texts of one shape with random tails, many of them met again, the empty
    // text among them; enough to grow the set many times.
    auto text = [&] {
        const std::uint64_t n = random() % 30000;
        return n == 0 ? std::string() : "bc1q" + std::to_string(n * 2654435761u);
    };
    for (int i = 0; i < 100000; ++i) {
        const std::string t = text();
        if (random() % 3 == 0) {
            ASSERT_EQ(set.contains(t), reference.count(t) == 1) << t;
        } else {
            const bool fresh = reference.insert(t).second;
            ASSERT_EQ(set.insert(t), fresh) << t;
            if (fresh) order.push_back(t);
        }
        ASSERT_EQ(set.size(), reference.size());
    }
    const std::vector<std::string_view> texts = set.texts();
    ASSERT_EQ(texts.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(texts[i], order[i]);
}

TEST(TextSet, TellsApartTextsOfTheSameHashHalfAndOfSharedPrefixes) {
    TextSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(""));
    EXPECT_FALSE(set.contains("a"));
    // Texts that are prefixes of each other, and ones with embedded zero bytes.
    const std::vector<std::string> texts = {"", "a", "ab", "abc", std::string("a\0b", 3), std::string("a\0c", 3)};
    for (const std::string& t : texts) EXPECT_TRUE(set.insert(t)) << t;
    for (const std::string& t : texts) {
        EXPECT_TRUE(set.contains(t)) << t;
        EXPECT_FALSE(set.insert(t)) << t;
    }
    EXPECT_FALSE(set.contains("abcd"));
    EXPECT_FALSE(set.contains(std::string("a\0", 2)));
    EXPECT_EQ(set.size(), texts.size());
}

}  // namespace
