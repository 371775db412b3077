/*
 * Computes CRC-32C over a byte range along one of two paths that give the same result. crc32c asks
 * haveInstruction once per call and uses the CPU instruction on x86-64 processors that have it,
 * and the lookup tables everywhere else. Both paths invert the running value on entry and again on
 * exit, so the result for one piece of data can be passed back as `crc` to go on with the next
 * piece.
 */
#include "crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace docstore {
namespace {

// Slicing-by-8 tables for the reflected polynomial 0x82F63B78.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    // Table 0 holds the effect of shifting one byte through the register bit by bit. For i = 128
    // the first seven steps only shift, leaving 1, and the eighth gives 0 ^ 0x82F63B78, so
    // t[0][128] is the polynomial itself.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    // Table s is table s - 1 moved on by one more zero byte. This needs its own loop because it
    // looks up arbitrary entries of t[0], which must be complete first.
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr auto kTables = makeTables();

std::uint32_t crc32cTables(const void* data, std::size_t n, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = ~crc;
    while (n >= 8) {
        // The bytes are put together lowest first, so the result does not depend on the host's
        // byte order. The running value folds into the first four bytes only.
        const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
        // The first byte still has seven bytes to pass through, hence table 7; the eighth has
        // none, hence table 0.
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    return ~c;
}

#if defined(__x86_64__)
// The CPU's own CRC-32C instruction (SSE 4.2), eight bytes a step: several
// times the tables' speed, which a journal of gigabytes read at start feels.
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(const void* data, std::size_t n,
                                                                   std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // `~crc` is computed in 32 bits before it is widened, so the upper half starts as zero.
    std::uint64_t c = ~crc;
    while (n >= 8) {
        std::uint64_t word;
        // Copying through memcpy lets `p` have any alignment.
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool haveInstruction() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc) {
#if defined(__x86_64__)
    if (haveInstruction()) return crc32cInstruction(data, n, crc);
#endif
    return crc32cTables(data, n, crc);
}

}  // namespace docstore
