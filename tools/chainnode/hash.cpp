/*
 * Converts between raw bytes and hex text, for 32-byte ids and for runs of other lengths. Reading
 * accepts either case and writing gives lowercase. Byte order follows the text, so nothing is
 * reversed here.
 */
#include "hash.hpp"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative, so that it can't be mistaken for a digit's value of 0 to 15.
    return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::optional<Hash32> parseHash(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Hash32 h;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "af" gives 10 * 16 + 15 = 175.
        h.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return h;
}

// Stricter than parseHash, which also takes uppercase digits.
bool isCanonicalHashText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void appendHex(std::string& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + 2 * size);
    // Taken after the resize, which may move the string's buffer.
    char* p = out.data() + at;
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 15];
    }
}

void appendHashHex(std::string& out, const Hash32& h) { appendHex(out, h.bytes.data(), h.bytes.size()); }

std::string hashHex(const Hash32& h) {
    std::string s;
    appendHashHex(s, h);
    return s;
}

bool isHexText(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

std::optional<std::string> decodeHex(std::string_view text) {
    // Checking the whole text first lets the loop use hexValue without testing for -1. Empty text
    // passes and decodes to an empty string, not nullopt.
    if (!isHexText(text)) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
    return out;
}
