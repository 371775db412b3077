/*
 * Feeds short chains to BlockSequence, which judges and records a block in the single call
 * admit(). Each step carries the answer expected, and the walk goes on after a refusal, so the
 * cases also show what a refused step leaves behind.
 */
#include "chain/blockSequence.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

struct Step {
    std::string hash;
    std::int64_t height;
    bool admitted;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

// A refusal changes nothing: after "a" is refused at height 2, "c" is still taken there, and "b"
// refused at 2 is later taken at 1.
const SequenceCase kCases[] = {
    {"consecutive heights from any start", {{"a", 7, true}, {"b", 8, true}, {"c", 9, true}}},
    {"a link back to a walked block", {{"a", 0, true}, {"b", 1, true}, {"a", 2, false}, {"c", 2, true}}},
    {"a link back with its old height", {{"a", 0, true}, {"b", 1, true}, {"a", 0, false}}},
    {"a height skipped", {{"a", 0, true}, {"b", 2, false}, {"b", 1, true}}},
    {"the same height again", {{"a", 5, true}, {"b", 5, false}}},
    {"a height going back", {{"a", 5, true}, {"b", 4, false}}},
};

TEST(BlockSequence, AdmitsEachBlockOnceOneHeightAboveTheLast) {
    for (const SequenceCase& c : kCases) {
        BlockSequence sequence;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const Error e = sequence.admit(s.hash, s.height);
            EXPECT_EQ(e.ok(), s.admitted) << c.name << ", step " << i << ": " << e.text;
            if (!s.admitted) {
                EXPECT_NE(e.text.find("the walk ends"), std::string::npos) << c.name;
            }
        }
    }
}

}  // namespace
