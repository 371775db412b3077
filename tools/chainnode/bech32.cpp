/*
 * Writes segwit addresses and descriptor checksums. Both feed small symbols through a polynomial
 * remainder, add zero symbols to make room for the checksum, and print the result five bits at a
 * time with one shared character set.
 */
#include "bech32.hpp"

#include <vector>

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Constant = 1;
constexpr std::uint32_t kBech32mConstant = 0x2bc830a3;

// Keeps a 30-bit remainder: the five bits pushed out at the top each select a generator to mix
// back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (const std::uint8_t v : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= kGenerator[i];
        }
    }
    return chk;
}

}  // namespace

std::string segwitAddress(std::string_view hrp, unsigned version, std::span<const std::uint8_t> program) {
    // The version is a five-bit symbol of its own and is not packed together with the program's
    // bits.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(version)};
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t byte : program) {
        acc = (acc << 8) | byte;
        bits += 8;
        // Regroups bytes into fives: 20 bytes make exactly 32 symbols, while 32 bytes make 51 with
        // one bit left, which is padded with zeros into a 52nd.
        while (bits >= 5) {
            bits -= 5;
            data.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
        }
    }
    if (bits > 0) data.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

    std::vector<std::uint8_t> checked;
    // The prefix enters the checksum as high bits, a zero, then low bits: "bcrt" gives 3 3 3 3 0 2
    // 3 18 20.
    for (const char c : hrp) checked.push_back(static_cast<std::uint8_t>(c) >> 5);
    checked.push_back(0);
    for (const char c : hrp) checked.push_back(static_cast<std::uint8_t>(c) & 31);
    checked.insert(checked.end(), data.begin(), data.end());
    checked.insert(checked.end(), 6, 0);
    const std::uint32_t mod = polymod(checked) ^ (version == 0 ? kBech32Constant : kBech32mConstant);

    std::string out(hrp);
    out += '1';
    for (const std::uint8_t d : data) out += kCharset[d];
    for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
    return out;
}

std::string withDescriptorChecksum(std::string_view descriptor) {
    constexpr std::string_view kInputCharset =
        "0123456789()[],'/*abcdefgh@:$%{}"
        "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
        "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
    constexpr std::uint64_t kGenerator[] = {0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};
    std::uint64_t chk = 1;
    auto step = [&](std::uint64_t value) {
        const std::uint64_t top = chk >> 35;
        chk = ((chk & 0x7ffffffff) << 5) ^ value;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= kGenerator[i];
        }
    };
    std::uint64_t group = 0;
    int inGroup = 0;
    for (const char c : descriptor) {
        const auto at = kInputCharset.find(c);
        if (at == std::string_view::npos) return std::string(descriptor);
        step(at & 31);
        // The position's low five bits go in at once; its upper part, 0 to 2, is gathered in
        // threes as a base-3 number. For "pkh" the positions 71, 66 and 25 feed 7, 2 and 25, then
        // (2 * 3 + 2) * 3 + 0 = 24.
        group = group * 3 + (at >> 5);
        if (++inGroup == 3) {
            step(group);
            group = 0;
            inGroup = 0;
        }
    }
    // One or two characters left over still have their upper parts fed in.
    if (inGroup > 0) step(group);
    for (int i = 0; i < 8; ++i) step(0);
    chk ^= 1;
    std::string out(descriptor);
    out += '#';
    for (int i = 0; i < 8; ++i) out += kCharset[(chk >> (5 * (7 - i))) & 31];
    return out;
}
