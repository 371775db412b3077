/*
 * Takes raw query text apart without building a map of it: firstParameter walks the pairs from
 * left to right, queryDecoded undoes the escapes of a key and a value, and digitsValue turns a
 * text into a bounded number. Nothing here throws over malformed input; an empty optional reports
 * it, and the caller picks the default.
 */
#include "api/queryParameter.hpp"

namespace chainflow {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> queryDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both hex digits must lie inside the text: "%31" passes with i = 0 and size 3, while
            // "%3" ends here instead of reading past the end.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> firstParameter(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        // Cut off before the pair is looked at, so that the continue below still moves on; without
        // another "&" the rest becomes empty and the loop ends.
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> key = queryDecoded(pair.substr(0, eq));
        const std::optional<std::string> value =
            queryDecoded(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // A broken escape in the value alone also drops the pair, and a later one of the same name
        // can then be found.
        if (!key || !value || *key != name) continue;
        return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> digitsValue(std::string_view text, std::uint64_t most) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // With most = 64, "64" passes since 6 is not above (64 - 4) / 10 = 6, while "65" gives 64
        // because 6 is above (64 - 5) / 10 = 5. Dividing first keeps the multiplication from
        // overflowing.
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Held at `most` once past it, so any length of digits fits.
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    return value;
}

}  // namespace chainflow
