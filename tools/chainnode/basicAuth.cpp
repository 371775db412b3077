/*
 * Decides whether a request's Authorization value matches the node's credentials. The header
 * passes a scheme check, blank trimming and base64 decoding before the comparison, and a failure
 * at any of these steps counts as a mismatch, not as a missing header.
 */
#include "basicAuth.hpp"

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64; padding optional. nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Only the lowest `bits` bits are still unread; older ones drift out at the top. "TWE="
        // gives 19, 22 and 4: after two characters 1238 >> 4 is 77 ('M'), after the third the low
        // byte of 79236 >> 2 is 97 ('a'), and two bits are left over.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares without stopping at the first difference.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers every difference, so the time taken does not tell where the first one is.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

AuthResult checkBasicAuth(std::optional<std::string_view> header, const std::optional<Credentials>& expected) {
    // Comes first, so a node without credentials ignores even a malformed header.
    if (!expected) return AuthResult::Unchecked;
    if (!header) return AuthResult::Missing;
    constexpr std::string_view kScheme = "Basic ";
    if (header->substr(0, kScheme.size()) != kScheme) return AuthResult::Mismatched;
    const auto decoded = decodeBase64(trim(header->substr(kScheme.size())));
    if (!decoded) return AuthResult::Mismatched;
    // Compares the joined text without splitting at ':', so a password may contain colons.
    return sameText(*decoded, expected->user + ":" + expected->password) ? AuthResult::Matched : AuthResult::Mismatched;
}

std::string_view authResultName(AuthResult result) {
    switch (result) {
        case AuthResult::Unchecked: return "unchecked";
        case AuthResult::Missing: return "missing";
        case AuthResult::Matched: return "matched";
        case AuthResult::Mismatched: return "mismatched";
    }
    return "";
}
