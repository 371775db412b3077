/*
 * Computes RIPEMD-160, and hash160 as RIPEMD-160 over a SHA-256 digest. ripemd160 passes whole
 * 64-byte blocks straight from the input to compress, then copies what is left into a padded tail
 * of one or two blocks. compress updates the five state words in place, so blocks must go in
 * order. All state is local to the call.
 */
#include "ripemd160.hpp"

#include <cstring>

#include "sha256.hpp"

namespace {

// The word each step reads, the rotation it applies and the constant of each
// round of 16 steps, for the left line and the right (parallel) line.
constexpr std::uint8_t kWordLeft[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
    4, 0,  5,  9,  7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr std::uint8_t kWordRight[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6, 15, 8,  1,  10, 3,  12, 6,  11, 3, 7,  0,  13, 5,  10, 14, 15, 8,  12, 4, 9, 1, 2,
    15, 5,  1,  3, 7, 14, 6,  9,  11, 8, 12, 2,  10, 0,  4,  13, 8,  6,  4, 1,  3,  11, 15, 0,  5,  12, 2,  13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5,  8,  7,  6,  2, 13, 14, 0,  3,  9,  11};
constexpr std::uint8_t kRotateLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7, 13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6, 5,  12,
    9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::uint8_t kRotateRight[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
    8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// Indexed by round, whereas the tables above are indexed by step.
constexpr std::uint32_t kConstLeft[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr std::uint32_t kConstRight[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// n must be from 1 to 31, since 0 would shift by 32 bits, which is undefined. The tables hold 5 to
// 15, and the other calls use 10.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round function of round `round` (0 to 4).
std::uint32_t mixOf(int round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (round) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        case 3: return (x & z) | (y & ~z);
        default: return x ^ (y | ~z);
    }
}

// Runs two separate lines of 80 steps over the same block, both from the current state, and only
// then adds them into the state.
void compress(std::uint32_t state[5], const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Builds little-endian words byte by byte, so neither host byte order nor alignment of the
        // input matters. Widening first keeps the shift by 24 out of signed int.
        x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) | (std::uint32_t{block[4 * i + 2]} << 16) |
               (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t al = state[0], bl = state[1], cl = state[2], dl = state[3], el = state[4];
    std::uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; ++j) {
        const int round = j / 16;
        // t needs all five old values, so it is computed before they move along by one.
        std::uint32_t t = rotl(al + mixOf(round, bl, cl, dl) + x[kWordLeft[j]] + kConstLeft[round], kRotateLeft[j]) + el;
        al = el;
        el = dl;
        dl = rotl(cl, 10);
        cl = bl;
        bl = t;
        // The right line uses the round functions in reverse: in step 0 it calls mixOf with 4
        // while the left line calls it with 0.
        t = rotl(ar + mixOf(4 - round, br, cr, dr) + x[kWordRight[j]] + kConstRight[round], kRotateRight[j]) + er;
        ar = er;
        er = dr;
        dr = rotl(cr, 10);
        cr = br;
        br = t;
    }
    // Each new word adds a word of the old state to one from each line, at shifted positions. The
    // new first word waits in t because the old state[0] is still needed for state[4].
    const std::uint32_t t = state[1] + cl + dr;
    state[1] = state[2] + dl + er;
    state[2] = state[3] + el + ar;
    state[3] = state[4] + al + br;
    state[4] = state[0] + bl + cr;
    state[0] = t;
}

}  // namespace

Digest20 ripemd160(const std::uint8_t* data, std::size_t size) {
    std::uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::size_t done = 0;
    // done never exceeds size, so the unsigned subtraction cannot wrap.
    for (; size - done >= 64; done += 64) compress(state, data + done);

    // The rest, a one bit, zeros, and the bit length (little-endian) in the last 8 bytes.
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - done;
    // For empty input data may be null, which memcpy must not be given even for zero bytes.
    if (rest > 0) std::memcpy(tail, data + done, rest);
    tail[rest] = 0x80;
    // The marker byte and the length need 9 bytes: a rest of 55 just fills one block, and 56 needs
    // a second.
    const std::size_t tailSize = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    // Placed at the end of the last block in use, so it depends on tailSize and not on the array's
    // size.
    for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(state, tail);
    if (tailSize == 128) compress(state, tail + 64);

    Digest20 out;
    for (int i = 0; i < 5; ++i) {
        // Lowest byte first, matching how compress reads its words.
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(state[i] >> (8 * b));
    }
    return out;
}

Digest20 hash160(const std::uint8_t* data, std::size_t size) {
    // The 32-byte digest plus padding fits one block, so the outer hash calls compress once.
    const Digest32 inner = sha256(data, size);
    return ripemd160(inner.data(), inner.size());
}
