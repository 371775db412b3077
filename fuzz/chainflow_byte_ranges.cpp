// A Range header against a file size: the input's first 8 bytes are the
// size (kept small half of the time, so that parts fit), the rest is the
// header. Parts are within the file, not empty, few, and add up to at most it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzzCheck.hpp"
#include "http/byteRanges.hpp"

using namespace chainflow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(std::uint64_t)) return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, sizeof fileSize);
    if (fileSize & 1) fileSize = (fileSize >> 1) % 4096;
    const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
    const RangeRequest request = parseRangeHeader(header, fileSize);
    if (request.kind != RangeRequest::Kind::Parts) {
        fuzzCheck(request.parts.empty(), "only Parts lists parts");
        return 0;
    }
    fuzzCheck(!request.parts.empty() && request.parts.size() <= kMaxRangeParts, "Parts lists a few parts");
    std::uint64_t total = 0;
    for (const ByteRange& part : request.parts) {
        fuzzCheck(part.length > 0, "a part is not empty");
        fuzzCheck(part.start < fileSize && part.length <= fileSize - part.start, "a part lies within the file");
        total += part.length;
    }
    fuzzCheck(total <= fileSize, "the parts add up to at most the file");
    return 0;
}
