/*
 * Turns a Range header into byte spans of a file of known size. The header is split at commas, and
 * each piece is trimmed, parsed and clipped to the file. A malformed piece makes the whole header
 * count as absent, while a well-formed one outside the file is merely dropped. The limits on the
 * parts are checked last, once all are known.
 */
#include "http/byteRanges.hpp"

#include <optional>

namespace chainflow {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    // Nineteen digits at most keep the value below 2^64, so the loop cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

RangeRequest parseRangeHeader(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view rest = header.substr(kPrefix.size());
    RangeRequest out;
    bool anyRange = false;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view range = trim(rest.substr(0, comma));
        // Empty pieces are skipped, so "bytes=0-1,,5-6" gives two parts, but "bytes=," has no
        // range and yields Whole.
        if (!range.empty()) {
            anyRange = true;
            const size_t dash = range.find('-');
            if (dash == std::string_view::npos) return {};
            const std::string_view first = trim(range.substr(0, dash));
            const std::string_view last = trim(range.substr(dash + 1));
            if (first.empty()) {  // the final `last` bytes
                const std::optional<std::uint64_t> suffix = decimal(last);
                if (!suffix) return {};
                if (*suffix > 0 && size > 0) {
                    // With size 100, "-30" gives start 70 and length 30, and "-500" gives the
                    // whole file.
                    const std::uint64_t length = std::min(*suffix, size);
                    out.parts.push_back({size - length, length});
                }
            } else {
                const std::optional<std::uint64_t> start = decimal(first);
                if (!start) return {};
                std::uint64_t end = size == 0 ? 0 : size - 1;
                if (!last.empty()) {
                    const std::optional<std::uint64_t> lastByte = decimal(last);
                    if (!lastByte || *lastByte < *start) return {};
                    end = std::min(end, *lastByte);
                }
                // With size 100, "90-200" has its end cut to 99, giving length 10. For an empty
                // file no start passes this test.
                if (*start < size) out.parts.push_back({*start, end - *start + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!anyRange) return {};
    if (out.parts.empty()) {
        out.kind = RangeRequest::Kind::Unsatisfiable;
        return out;
    }
    std::uint64_t total = 0;
    for (const ByteRange& part : out.parts) total += part.length;
    // With size 100, "0-60,40-99" adds up to 61 + 60 = 121, so the answer is Whole.
    if (out.parts.size() > kMaxRangeParts || total > size) return {};
    out.kind = RangeRequest::Kind::Parts;
    return out;
}

}  // namespace chainflow
