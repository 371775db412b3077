// byteRanges: the Range header of a GET ("bytes=0-99,-50") against a file's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace chainflow {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

struct RangeRequest {
    enum class Kind { Whole, Parts, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::vector<ByteRange> parts;  // for Parts, in the order asked
};

// More parts than this, or parts that add up to more than the file, and the
// whole file is sent instead.
constexpr std::size_t kMaxRangeParts = 64;

// Whole for a header that is not a valid "bytes=" set (it is then ignored),
// Unsatisfiable when no part overlaps the file, Parts otherwise, each part
// clipped to the file.
RangeRequest parseRangeHeader(std::string_view header, std::uint64_t size);

}  // namespace chainflow
