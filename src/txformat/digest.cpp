/*
 * Computes SHA-256 and RIPEMD-160 over a whole message in memory, and the two compositions used
 * for addresses and checksums. Each digest sets up its own local state and hands padded a
 * callback; padded feeds it the 64-byte blocks in message order, and the block function updates
 * the state in place. The state words are then written out as bytes, big-endian for SHA-256 and
 * little-endian for RIPEMD-160. Nothing is kept between calls.
 */
#include "txformat/digest.hpp"

#include <cstring>

namespace chainflow {

namespace {

constexpr std::uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The rotation amount must stay within 1 to 31: with 0 the other shift would be by 32, which is
// undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block into the state. The block's 16 big-endian words are stretched to 64, one
// for each round, and all sums rely on unsigned wraparound modulo 2^32.
void sha256Block(std::uint32_t state[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
    // Each new word depends on words 2, 7, 15 and 16 places back, so the schedule has to be filled
    // in ascending order.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
                  h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256Round[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, starting from h so that each is read before it is
        // overwritten. In particular, e takes the old d before d is replaced, and a comes last
        // because b needs its old value.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the incoming state, rather than replacing it, chains this block to the ones before
    // it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The message padded as both digests pad it: a 1 bit, zeros, then the bit
// length in 8 bytes, big-endian for SHA-256 and little-endian for RIPEMD-160;
// each 64-byte block is handed to `block`.
template <class BlockFn>
void padded(Bytes data, bool bigEndianLength, BlockFn&& block) {
    // Whole blocks are read directly from the caller's bytes; only the remainder of 0 to 63 bytes
    // is copied.
    std::size_t whole = data.size() / 64;
    for (std::size_t i = 0; i < whole; ++i) block(data.data() + 64 * i);
    // Room for two blocks, zeroed up front so that the gap between the 0x80 byte and the length is
    // already filled.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - 64 * whole;
    // An empty message may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest) std::memcpy(tail, data.data() + 64 * whole, rest);
    tail[rest] = 0x80;
    // The marker byte and the length take 9 bytes: a remainder of 55 just fits in one block (55 +
    // 9 = 64), while 56 needs a second. An empty message still produces one block.
    const std::size_t tailSize = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
        // Byte i counts from the least significant end. For a 3-byte message the length is 24
        // bits, so 0x18 lands in tail[63] for big-endian and in tail[56] for little-endian.
        tail[bigEndianLength ? tailSize - 1 - i : tailSize - 8 + i] = byte;
    }
    block(tail);
    if (tailSize == 128) block(tail + 64);
}

// RIPEMD-160's two lines: message word order, rotation amounts, constants.
constexpr std::uint8_t kLeftWord[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                        10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                        2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                        14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr std::uint8_t kRightWord[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7,
                                         0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6, 9,
                                         11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2, 13,
                                         9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9, 11};
// Entry j of a shift table belongs to entry j of the same line's word table, so the two must be
// kept in step.
constexpr std::uint8_t kLeftShift[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                         11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                         14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                         8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::uint8_t kRightShift[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                          12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                          12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                          12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant serves 16 consecutive steps, indexed by the step number divided by 16 in both
// lines.
constexpr std::uint32_t kLeftConstant[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr std::uint32_t kRightConstant[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// The mixing function for one group of 16 steps; 4, the last group, is handled by the default
// branch. The left line uses the functions in order 0 to 4 and the right line in order 4 to 0.
std::uint32_t ripemdF(int round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (round) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        case 3: return (x & z) | (y & ~z);
        default: return x ^ (y | ~z);
    }
}

// Folds one 64-byte block, read as little-endian words, into the state. Two independent lines of
// 80 steps start from the same state and are merged only at the end.
void ripemdBlock(std::uint32_t state[5], const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
    std::uint32_t al = state[0], bl = state[1], cl = state[2], dl = state[3], el = state[4];
    std::uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; ++j) {
        const int round = j / 16;
        // The new value is held in t because the shuffle below still needs the old el, dl, cl and
        // bl.
        std::uint32_t t = rotl(al + ripemdF(round, bl, cl, dl) + x[kLeftWord[j]] + kLeftConstant[round], kLeftShift[j]) + el;
        al = el;
        el = dl;
        dl = rotl(cl, 10);
        cl = bl;
        bl = t;
        // The right line mirrors the functions through 4 - round, but its constants are still
        // picked by round itself.
        t = rotl(ar + ripemdF(4 - round, br, cr, dr) + x[kRightWord[j]] + kRightConstant[round], kRightShift[j]) + er;
        ar = er;
        er = dr;
        dr = rotl(cr, 10);
        cr = br;
        br = t;
    }
    // Each sum combines a different old state word with one word from each line. The first result
    // waits in t because state[0] is still read for state[4], so it is stored last.
    const std::uint32_t t = state[1] + cl + dr;
    state[1] = state[2] + dl + er;
    state[2] = state[3] + el + ar;
    state[3] = state[4] + al + br;
    state[4] = state[0] + bl + cr;
    state[0] = t;
}

}  // namespace

Digest32 sha256(Bytes data) {
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    padded(data, /*bigEndianLength=*/true, [&](const std::uint8_t* block) { sha256Block(state, block); });
    Digest32 out;
    // Writes each word high byte first: 0x6a09e667 would become 6a 09 e6 67.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * b));
    return out;
}

Digest32 sha256d(Bytes data) {
    const Digest32 once = sha256(data);
    return sha256(once);
}

Digest20 ripemd160(Bytes data) {
    std::uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    padded(data, /*bigEndianLength=*/false, [&](const std::uint8_t* block) { ripemdBlock(state, block); });
    Digest20 out;
    // Writes each word low byte first: 0x67452301 would become 01 23 45 67.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(state[i] >> (8 * b));
    return out;
}

Digest20 hash160(Bytes data) {
    // The outer digest takes the 32 raw bytes of the inner one, not its hex text.
    const Digest32 inner = sha256(data);
    return ripemd160(inner);
}

}  // namespace chainflow
