/*
 * Recognises a chain by its genesis hash, supplies that network's address prefixes, and writes
 * hashes and witness programs as address text. Callers take the prefixes from prefixesOf and pass
 * them on to base58Check or segwitAddress. The first appends a double SHA-256 checksum and
 * converts the bytes as one big number to base 58. The second regroups bits into 5-bit values and
 * takes its checksum from polymod. The only shared state is constant tables, so calls need no
 * particular order.
 */
#include "txformat/addressEncoding.hpp"

#include <vector>

namespace chainflow {

namespace {

struct Genesis {
    std::string_view hash;
    Network network;
};

// The hashes must be 64 lower-case digits, because networkOfGenesis lowers only the caller's text
// before comparing.
constexpr Genesis kGeneses[] = {
    {"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", Network::Main},
    {"000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943", Network::Test},
    {"00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043", Network::Testnet4},
    {"00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6", Network::Signet},
    {"0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", Network::Regtest},
};

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBech32Alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Constant = 1;
constexpr std::uint32_t kBech32mConstant = 0x2bc830a3;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes 5-bit values. Each step shifts the 30-bit remainder left by five and folds in a generator
// for every set bit among the five pushed out. Starting from 1 rather than 0 makes leading zero
// values affect the result.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        const std::uint32_t top = chk >> 25;
        chk = (chk & 0x1ffffff) << 5 ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= kGenerator[i];
    }
    return chk;
}

}  // namespace

std::optional<Network> networkOfGenesis(std::string_view genesisHash) {
    if (genesisHash.size() != 64) return std::nullopt;
    for (const Genesis& g : kGeneses) {
        bool same = true;
        for (std::size_t i = 0; same && i < 64; ++i) same = lower(genesisHash[i]) == g.hash[i];
        if (same) return g.network;
    }
    return std::nullopt;
}

AddressPrefixes prefixesOf(Network network) {
    switch (network) {
        case Network::Main: return {0x00, 0x05, "bc"};
        case Network::Test:
        case Network::Testnet4:
        case Network::Signet: return {0x6f, 0xc4, "tb"};
        case Network::Regtest: return {0x6f, 0xc4, "bcrt"};
    }
    return {0x6f, 0xc4, "bcrt"};
}

std::string base58Check(std::uint8_t version, Bytes payload) {
    std::vector<std::uint8_t> data;
    data.reserve(payload.size() + 5);
    data.push_back(version);
    data.insert(data.end(), payload.begin(), payload.end());
    const Digest32 check = sha256d(data);
    data.insert(data.end(), check.begin(), check.begin() + 4);

    // Leading zero bytes add nothing to the number, so they are counted here and written as one
    // '1' each.
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    // Base 58 digits, least significant first; about 1.37 digits per byte.
    std::vector<std::uint8_t> digits;
    digits.reserve(data.size() * 138 / 100 + 1);
    for (std::size_t i = zeros; i < data.size(); ++i) {
        std::uint32_t carry = data[i];
        // Multiplies the number so far by 256 and adds the new byte. For bytes 1, 0 the digits go
        // from {1} to {24, 4}, since 4 * 58 + 24 = 256.
        for (std::uint8_t& d : digits) {
            carry += std::uint32_t{d} << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kBase58Alphabet[*it];
    return text;
}

std::optional<std::string> segwitAddress(std::string_view hrp, int version, Bytes program) {
    if (version < 0 || version > 16 || program.size() < 2 || program.size() > 40) return std::nullopt;
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(version)};
    // The program regrouped from 8-bit bytes into 5-bit groups, the last padded with zeros.
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : program) {
        // At most 4 bits are left over from the previous byte, so 12 bits hold everything still
        // needed.
        acc = (acc << 8 | b) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            data.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
        }
    }
    // A 20-byte program fills exactly 32 groups; a 32-byte one leaves 1 bit, which becomes a 52nd
    // group.
    if (bits) data.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

    std::vector<std::uint8_t> checked;
    // The checksum covers the prefix as its high bits, a zero, then its low bits: "bc" gives 3, 3,
    // 0, 2, 3.
    for (char c : hrp) checked.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    checked.push_back(0);
    for (char c : hrp) checked.push_back(static_cast<std::uint8_t>(c & 31));
    checked.insert(checked.end(), data.begin(), data.end());
    // Six zero values hold the place of the checksum while it is computed.
    checked.insert(checked.end(), 6, 0);
    const std::uint32_t mod = polymod(checked) ^ (version == 0 ? kBech32Constant : kBech32mConstant);

    std::string text(hrp);
    text += '1';
    for (std::uint8_t d : data) text += kBech32Alphabet[d];
    // The 30-bit checksum is written highest group first, with shifts from 25 down to 0.
    for (int i = 0; i < 6; ++i) text += kBech32Alphabet[(mod >> (5 * (5 - i))) & 31];
    return text;
}

}  // namespace chainflow
