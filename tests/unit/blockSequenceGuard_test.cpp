/*
 * Walks made-up chains through BlockSequenceGuard and checks where each is refused and what the
 * refusal says. A block takes two calls: follow() judges the hash a link names before the block is
 * fetched, and accept() then judges its height and counts it. So a repeated hash ends the walk in
 * follow(), while a height that is not one above the last ends it in accept(). A second test runs
 * a long chain to check that distinct hashes stay distinct.
 */
#include "chain/blockSequenceGuard.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace chainflow;

namespace {

std::string h(unsigned n) { return fmt::format("{:064x}", n); }

// One step of a walk: follow the link to `hash`, then accept it at `height`.
struct Step {
    unsigned hash;
    std::int64_t height;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    // Also the number of blocks accepted before the refusal, which walked() is checked against.
    int refusedAt;        // index of the refused step; -1: none
    bool refusedBeforeFetch;  // follow() refuses, rather than accept()
    std::vector<std::string> named;  // texts the refusal names
};

const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// If kMax + 1 wrapped round to the smallest value, the step refused in the last case would pass as
// consecutive.
const SequenceCase kCases[] = {
    {"a straight chain", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, -1, false, {}},
    {"a chain starting high", {{9, 700}, {10, 701}}, -1, false, {}},
    {"a negative start", {{9, -3}, {10, -2}}, -1, false, {}},
    {"a block naming itself", {{0, 0}, {1, 1}, {1, 1}}, 2, true, {h(1), "height 1"}},
    {"block 5 naming the genesis block", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {0, 6}}, 6, true,
     {h(5), h(0), "height 5"}},
    {"the tip naming its parent", {{0, 0}, {1, 1}, {2, 2}, {1, 3}}, 3, true, {h(2), h(1)}},
    {"a height jump", {{0, 0}, {1, 1}, {2, 5}}, 2, false, {h(2), "height 5", h(1), "height 1"}},
    {"a height going back", {{0, 0}, {1, 1}, {2, 0}}, 2, false, {h(2), "height 0"}},
    {"the same height again", {{0, 4}, {1, 4}}, 1, false, {"height 4"}},
    {"no height after the largest", {{0, kMax - 1}, {1, kMax}, {2, std::numeric_limits<std::int64_t>::min()}}, 2, false,
     {h(2)}},
};

TEST(BlockSequenceGuard, FollowsEachBlockOnceAlongRisingHeights) {
    for (const SequenceCase& c : kCases) {
        BlockSequenceGuard guard;
        int refused = -1;
        bool beforeFetch = false;
        Error error;
        // The loop ends at the first refusal, so `error` still holds it for the checks on its
        // text.
        for (int i = 0; i < static_cast<int>(c.steps.size()) && refused < 0; ++i) {
            const std::string hash = h(c.steps[i].hash);
            error = guard.follow(hash);
            if (!error.ok()) {
                refused = i;
                beforeFetch = true;
                break;
            }
            error = guard.accept(hash, c.steps[i].height);
            if (!error.ok()) refused = i;
        }
        EXPECT_EQ(refused, c.refusedAt) << c.name;
        if (c.refusedAt < 0) continue;
        EXPECT_EQ(beforeFetch, c.refusedBeforeFetch) << c.name;
        EXPECT_TRUE(error.text.starts_with("the walk ends: block ")) << c.name << ": " << error.text;
        for (const std::string& text : c.named)
            EXPECT_NE(error.text.find(text), std::string::npos) << c.name << ": " << error.text << " lacks " << text;
        // A hash that passed follow() but failed accept() is not counted: the height jump is
        // refused at step 2 with two blocks walked.
        EXPECT_EQ(guard.walked(), static_cast<std::size_t>(c.refusedAt)) << c.name;
    }
}

TEST(BlockSequenceGuard, KeepsOneEntryPerBlockAndTellsHashesApart) {
    BlockSequenceGuard guard;
    constexpr unsigned kBlocks = 20000;
    for (unsigned i = 0; i < kBlocks; ++i) {
        // Hashes that differ only in their first or last digits are different blocks.
        std::string hash = h(i);
        // Number 18 gets a leading 2, as 18 % 16 = 2; odd numbers keep their plain text.
        if (i % 2 == 0) hash[0] = "0123456789abcdef"[i % 16];
        ASSERT_TRUE(guard.follow(hash).ok()) << i;
        ASSERT_TRUE(guard.accept(hash, i).ok()) << i;
    }
    EXPECT_EQ(guard.walked(), kBlocks);
    // 19999 is odd, so h(19999) is exactly the last hash accepted, while h(20000) was not walked.
    EXPECT_FALSE(guard.follow(h(19999)).ok());
    EXPECT_TRUE(guard.follow(h(kBlocks)).ok());
}

}  // namespace
