/*
 * Guesses a content type by running the first bytes of a body through a fixed series of tests, the
 * first hit deciding. Most signatures are rows of masked patterns, checked by one shared routine;
 * HTML tags, MP4, WebM and MP3 without a tag need code of their own because case, lengths or
 * offsets matter. When no signature fits, the presence of a binary byte separates unknown data
 * from plain text. The functions keep no state and return views of string literals, so the results
 * stay valid for the whole run.
 */
#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace chainflow {

namespace {

using Bytes = std::string_view;

// Reads a byte as unsigned, since a signed char of 0x80 or more would be negative and fail the
// comparisons. There is no bounds check: callers must ensure i < b.size().
std::uint8_t at(Bytes b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

bool isWhitespace(std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isTagTerminating(std::uint8_t c) { return c == 0x20 || c == 0x3E; }

// A row of the pattern tables: the pattern, its mask (empty: all bits count)
// and whether leading whitespace is skipped first.
struct MaskedPattern {
    // Must hold zero bits wherever the mask does, because only the input is masked before the
    // comparison.
    Bytes pattern;
    // When not empty, it needs at least as many bytes as the pattern, since it is read at the same
    // index.
    Bytes mask;
    bool skipWhitespace;
    std::string_view type;
};

bool matches(Bytes input, const MaskedPattern& p) {
    std::size_t s = 0;
    if (p.skipWhitespace)
        while (s < input.size() && isWhitespace(at(input, s))) ++s;
    // `s` never passes input.size(), so the subtraction cannot wrap.
    if (input.size() - s < p.pattern.size()) return false;
    for (std::size_t i = 0; i < p.pattern.size(); ++i) {
        const std::uint8_t mask = p.mask.empty() ? 0xFF : at(p.mask, i);
        // Under a 0x00 mask byte the input becomes 0 and equals the pattern's 0x00, so the four
        // bytes after "RIFF" may hold anything.
        if ((at(input, s + i) & mask) != at(p.pattern, i)) return false;
    }
    return true;
}

// HTML tags: case-insensitive, after leading whitespace, followed by a
// tag-terminating byte.
constexpr std::array<Bytes, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--",
};

// For "<br>" the tag "<B" fails because "r" does not end a tag, and the later entry "<BR" matches.
bool matchesHtmlTag(Bytes input, Bytes tag) {
    std::size_t s = 0;
    while (s < input.size() && isWhitespace(at(input, s))) ++s;
    // The extra 1 is for the terminating byte, so a body that stops right after "<html" does not
    // match.
    if (input.size() - s < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        std::uint8_t c = at(input, s + i);
        // Only the input is folded to upper case, so the entries of kHtmlTags must be written in
        // upper case.
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != at(tag, i)) return false;
    }
    return isTagTerminating(at(input, s + tag.size()));
}

using namespace std::string_view_literals;

// The scriptable rows after the HTML tags, then the rows of the second table.
const std::array<MaskedPattern, 6> kTextPatterns = {{
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, ""sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, false, "text/plain; charset=utf-16be"},  // byte order marks
    {"\xFF\xFE"sv, ""sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, false, "text/plain; charset=utf-8"},
}};

// The sv suffix takes the length from the literal itself; without it a pattern would end at its
// first \x00.
const std::array<MaskedPattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"},
    {"BM"sv, ""sv, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"},
}};

// Some literals are split after \x00 because a hex escape takes in every hex digit that follows,
// and the "A" of "AIFF" or "AVI " is one.
const std::array<MaskedPattern, 6> kMediaPatterns = {{
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
}};

const std::array<MaskedPattern, 3> kArchivePatterns = {{
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"},
    {"Rar \x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"},
}};

// Returns the type of the first matching row, or an empty view for no match, so a row must not
// have an empty type.
template <std::size_t N>
std::string_view firstMatch(Bytes input, const std::array<MaskedPattern, N>& table) {
    for (const MaskedPattern& p : table)
        if (matches(input, p)) return p.type;
    return {};
}

// Needs four readable bytes from `i`; 00 00 00 18 gives 24.
std::uint32_t bigEndian32(Bytes b, std::size_t i) {
    return static_cast<std::uint32_t>(at(b, i)) << 24 | static_cast<std::uint32_t>(at(b, i + 1)) << 16 |
           static_cast<std::uint32_t>(at(b, i + 2)) << 8 | at(b, i + 3);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes b) {
    // Twelve bytes cover the box size, "ftyp" and the first brand, so the fixed reads below stay
    // inside the input.
    if (b.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(b, 0);
    // The whole box has to lie within the sniffed bytes, which also bounds the brand loop below.
    if (b.size() < boxSize || boxSize % 4 != 0) return false;
    if (b.substr(4, 4) != "ftyp") return false;
    if (b.substr(8, 3) == "mp4") return true;
    // Further brands start at 16, after the four bytes at 12 that are not a brand. A box of 24
    // bytes has them at 16 and 20.
    for (std::size_t read = 16; read + 3 <= boxSize; read += 4)
        if (b.substr(read, 3) == "mp4") return true;
    return false;
}

// The length of the EBML variable-length integer at `i`.
std::size_t vintLength(Bytes b, std::size_t i) {
    std::uint8_t mask = 0x80;
    std::size_t length = 1;
    // The length is one more than the number of leading zero bits: 0x84 gives 1 and 0x40 gives 2.
    // The cap makes a zero byte give 8.
    while (length < 8 && (at(b, i) & mask) == 0) {
        mask >>= 1;
        ++length;
    }
    return length;
}

// An EBML header whose DocType element (0x4282) says "webm".
bool isWebm(Bytes b) {
    if (b.size() < 4 || b.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
    for (std::size_t i = 4; i + 1 < b.size() && i < 38; ++i) {
        if (at(b, i) != 0x42 || at(b, i + 1) != 0x82) continue;
        i += 2;
        if (i >= b.size()) return false;
        // Steps over the element's size field to its value. In 42 82 84 "webm" the byte 0x84 is a
        // field of length 1, so `i` lands on the "w".
        i += vintLength(b, i);
        if (i + 4 > b.size()) return false;
        while (i < b.size() && at(b, i) == 0x00) ++i;  // the value may be padded
        return b.size() - i >= 4 && b.substr(i, 4) == "webm";
    }
    return false;
}

struct Mp3Frame {
    bool valid = false;
    // Length in bytes from the start of the header to the next frame; meaningful only when `valid`
    // is set.
    std::size_t size = 0;
};

// The MPEG audio frame header at `s`, and its frame's length.
Mp3Frame mp3FrameAt(Bytes b, std::size_t s) {
    static constexpr std::array<std::uint32_t, 16> kMpeg1Rates = {
        0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
    static constexpr std::array<std::uint32_t, 16> kMpeg25Rates = {
        0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
    static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};
    // Testing the size first keeps b.size() - 4 from wrapping, and the second test rejects a frame
    // that starts too near the end or past it.
    if (b.size() < 4 || s > b.size() - 4) return {};
    if (at(b, s) != 0xFF || (at(b, s + 1) & 0xE0) != 0xE0) return {};
    if (((at(b, s + 1) & 0x06) >> 1) == 0) return {};  // reserved layer
    const unsigned bitrateIndex = (at(b, s + 2) & 0xF0) >> 4;
    if (bitrateIndex == 15) return {};
    const unsigned sampleRateIndex = (at(b, s + 2) & 0x0C) >> 2;
    // Also guards the lookup in kSampleRates, which has only three entries.
    if (sampleRateIndex == 3) return {};
    const unsigned version = (at(b, s + 1) & 0x18) >> 3;
    const std::uint32_t bitrate = (version & 0x01) ? kMpeg1Rates[bitrateIndex] : kMpeg25Rates[bitrateIndex];
    const std::uint32_t sampleRate = kSampleRates[sampleRateIndex];
    const bool padded = (at(b, s + 2) & 0x02) != 0;
    const std::uint32_t scale = version == 1 ? 72 : 144;
    // Integer division drops the fraction. For the header FF FB 90 00 the bit rate is 128000 and
    // the sample rate 44100, so 128000 * 144 / 44100 gives 417, or 418 with the padding bit set.
    return {true, bitrate * scale / sampleRate + (padded ? 1 : 0)};
}

// Two MPEG audio frame headers in a row, the second where the first frame ends.
bool isMp3WithoutId3(Bytes b) {
    const Mp3Frame first = mp3FrameAt(b, 0);
    // Bit rate index 0 gives a size of 0 or 1; without the lower limit, a size of 0 would make the
    // second check read the first header again.
    if (!first.valid || first.size < 4 || first.size > b.size()) return false;
    return mp3FrameAt(b, first.size).valid;
}

// Tab, line feed, form feed, carriage return and 0x1B are left out, as are bytes from 0x80 up, so
// UTF-8 text does not count as binary.
bool isBinaryByte(std::uint8_t c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view head) {
    const Bytes b = head.substr(0, kSniffBytes);
    for (Bytes tag : kHtmlTags)
        if (matchesHtmlTag(b, tag)) return "text/html; charset=utf-8";
    // Must come before the MP3 test: the byte order mark FF FE also passes the sync check in
    // mp3FrameAt.
    if (auto type = firstMatch(b, kTextPatterns); !type.empty()) return type;
    if (auto type = firstMatch(b, kImagePatterns); !type.empty()) return type;
    if (auto type = firstMatch(b, kMediaPatterns); !type.empty()) return type;
    if (isMp4(b)) return "video/mp4";
    if (isWebm(b)) return "video/webm";
    if (isMp3WithoutId3(b)) return "audio/mpeg";
    if (auto type = firstMatch(b, kArchivePatterns); !type.empty()) return type;
    // Has to be last, since image, media and archive data usually contain such bytes and would end
    // here too early.
    for (char c : b)
        if (isBinaryByte(static_cast<std::uint8_t>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace chainflow
