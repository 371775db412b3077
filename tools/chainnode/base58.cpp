/*
 * Builds a 25-byte number from the version, the payload and a four-byte checksum, then writes it
 * in base 58.
 */
#include "base58.hpp"

#include <algorithm>

#include "sha256.hpp"

namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58CheckAddress(std::uint8_t version, const std::array<std::uint8_t, 20>& payload) {
    std::array<std::uint8_t, 25> raw{};
    raw[0] = version;
    std::copy(payload.begin(), payload.end(), raw.begin() + 1);
    const Digest32 check = sha256d(raw.data(), 21);
    std::copy(check.begin(), check.begin() + 4, raw.begin() + 21);

    // Repeated division of the big-endian number by 58, digits collected backwards.
    std::array<std::uint8_t, 25> num = raw;
    std::string digits;
    std::size_t start = 0;
    while (start < num.size() && num[start] == 0) ++start;
    // Leading zero bytes add nothing to the number, so each is written as a '1'. They are counted
    // before the division clears more bytes, and appended before the reversal, which moves them to
    // the front.
    const std::size_t leadingZeros = start;
    while (start < num.size()) {
        unsigned remainder = 0;
        for (std::size_t i = start; i < num.size(); ++i) {
            // At most 57 * 256 + 255 = 14847, and 14847 / 58 = 255, so the quotient fits a byte.
            const unsigned value = remainder * 256 + num[i];
            num[i] = static_cast<std::uint8_t>(value / 58);
            remainder = value % 58;
        }
        digits += kAlphabet[remainder];
        while (start < num.size() && num[start] == 0) ++start;
    }
    digits.append(leadingZeros, '1');
    std::reverse(digits.begin(), digits.end());
    return digits;
}
