/*
 * Turns a hash text into the fixed-width lowercase form. The length is checked first, then the
 * digits, and the output is built last, so a refused text never yields a partial one.
 */
#include "chain/hashText.hpp"

#include <fmt/format.h>

namespace chainflow {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "U+0067 'g'" for a printable character, "U+0007" for any other byte.
std::string byteName(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return fmt::format("U+{:04X} '{}'", c, static_cast<char>(c));
    return fmt::format("U+{:04X}", c);
}

}  // namespace

Result<std::string> readHashText(std::string_view text) {
    using Hash = Result<std::string>;
    if (text.size() > kHashTextMaxChars)
        return Hash::failure(
            Error::make(ErrorKind::BadInput, fmt::format("max hash string length is {} bytes", kHashTextMaxChars)));
    for (char c : text)
        if (!isHexDigit(c))
            return Hash::failure(Error::make(ErrorKind::BadInput,
                                             "encoding/hex: invalid byte: " + byteName(static_cast<unsigned char>(c))));
    // The length check above keeps this subtraction from wrapping below zero. "aBc" gets 61 zeros
    // in front and ends in "abc".
    std::string out(kHashTextMaxChars - text.size(), '0');
    for (char c : text) out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    return Hash::success(std::move(out));
}

}  // namespace chainflow
