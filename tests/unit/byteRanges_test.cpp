/*
 * Checks how a Range header and a file size become a list of byte parts. There are three outcomes:
 * parts to send, a valid set with no part inside the file, or the whole file when the header is
 * malformed or asks for too much. A table holds most cases; one test builds a header with too many
 * parts.
 */
#include "http/byteRanges.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace chainflow;

namespace {

using Kind = RangeRequest::Kind;

struct RangeCase {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // start, length
};

// Ends are inclusive and cut to the file: 95-200 of 100 bytes covers 95 to 99, so the length is 5.
// A leading minus counts from the end, so -10 starts at 100 - 10 = 90, and -200 becomes one part
// of 100 bytes.
const RangeCase kRangeCases[] = {
    {"bytes=0-9", 100, Kind::Parts, {{0, 10}}},
    {"bytes=90-", 100, Kind::Parts, {{90, 10}}},
    {"bytes=-10", 100, Kind::Parts, {{90, 10}}},
    {"bytes=-200", 100, Kind::Parts, {{0, 100}}},
    {"bytes=95-200", 100, Kind::Parts, {{95, 5}}},
    {"bytes=0-0,-1", 100, Kind::Parts, {{0, 1}, {99, 1}}},
    {"bytes= 0-1 , 5-6 ", 100, Kind::Parts, {{0, 2}, {5, 2}}},
    {"bytes=0-1,,5-6", 100, Kind::Parts, {{0, 2}, {5, 2}}},
    {"bytes=0-1,200-300", 100, Kind::Parts, {{0, 2}}},  // the part past the end is dropped
    {"bytes=100-", 100, Kind::Unsatisfiable, {}},
    {"bytes=100-200,300-", 100, Kind::Unsatisfiable, {}},
    {"bytes=-0", 100, Kind::Unsatisfiable, {}},
    {"bytes=0-", 0, Kind::Unsatisfiable, {}},
    {"bytes=-5", 0, Kind::Unsatisfiable, {}},
    // not a valid set: ignored, the whole file goes out
    {"", 100, Kind::Whole, {}},
    {"bytes=", 100, Kind::Whole, {}},
    {"items=0-1", 100, Kind::Whole, {}},
    {"bytes=5", 100, Kind::Whole, {}},
    {"bytes=9-5", 100, Kind::Whole, {}},
    {"bytes=a-5", 100, Kind::Whole, {}},
    {"bytes=--5", 100, Kind::Whole, {}},
    {"bytes=1-2-3", 100, Kind::Whole, {}},
    {"bytes=99999999999999999999-", 100, Kind::Whole, {}},
    // parts adding up past the size: the whole file instead
    {"bytes=0-99,0-99", 100, Kind::Whole, {}},
};

class ParseRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, Parts) {
    const RangeCase& c = GetParam();
    const RangeRequest r = parseRangeHeader(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    // Parts are read only for Kind::Parts; otherwise the list stays empty, as the table expects.
    if (r.kind == Kind::Parts)
        for (const ByteRange& p : r.parts) parts.emplace_back(p.start, p.length);
    EXPECT_EQ(parts, c.parts) << c.header;
}
INSTANTIATE_TEST_SUITE_P(ByteRanges, ParseRange, ::testing::ValuesIn(kRangeCases));

TEST(ParseRange, TooManyPartsGiveTheWholeFile) {
    std::string header = "bytes=";
    // Counting up to and including the limit gives one part too many. Each asks for a single byte,
    // so the sum does not pass 1000 while the limit is below that.
    for (std::size_t i = 0; i <= kMaxRangeParts; ++i) header += std::to_string(i) + "-" + std::to_string(i) + ",";
    EXPECT_EQ(parseRangeHeader(header, 1000).kind, Kind::Whole);
}

}  // namespace
