/*
 * Maps an index to a 32-byte id and back by arithmetic alone, with no table and no shared state.
 * makeIdFamily derives the keys, makeId scrambles the index into the first 8 bytes and derives the
 * other 24 from them, and idIndex undoes the scramble and then rebuilds the id to check it. The
 * two directions must stay exact mirrors, so a change to permute needs the matching change in
 * unpermute.
 */
#include "ids.hpp"

namespace {

constexpr std::uint64_t kMulA = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kMulB = 0x94d049bb133111ebULL;

constexpr std::uint64_t inverseOdd(std::uint64_t a) {
    std::uint64_t inv = a;  // right to 3 bits for odd a; each step doubles that
    // Correct low bits go 3, 6, 12, 24, 48, 96, so five steps cover all 64 and four would not.
    for (int i = 0; i < 5; ++i) inv *= 2 - a * inv;
    return inv;
}
static_assert(kMulA * inverseOdd(kMulA) == 1 && kMulB * inverseOdd(kMulB) == 1);

std::uint64_t unXorShift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    // The top `shift` bits of y are already those of x, and each pass settles `shift` more: for
    // 30, two passes reach past 64.
    for (int done = shift; done < 64; done += shift) x = y ^ (x >> shift);
    return x;
}

std::uint64_t permute(std::uint64_t x, std::uint64_t key) {
    x ^= key;
    x = (x ^ (x >> 30)) * kMulA;
    x = (x ^ (x >> 27)) * kMulB;
    return x ^ (x >> 31);
}

std::uint64_t unpermute(std::uint64_t x, std::uint64_t key) {
    // Undoes the steps of permute last to first.
    x = unXorShift(x, 31) * inverseOdd(kMulB);
    x = unXorShift(x, 27) * inverseOdd(kMulA);
    return unXorShift(x, 30) ^ key;
}

void putBigEndian(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

}  // namespace

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * kMulA;
    x = (x ^ (x >> 27)) * kMulB;
    return x ^ (x >> 31);
}

IdFamily makeIdFamily(std::uint64_t seed, std::uint64_t domain) {
    IdFamily f;
    std::uint64_t state = mix64(seed) ^ mix64(domain * 0x2545f4914f6cdd1dULL + 7);
    f.permuteKey = mix64(state);
    for (auto& k : f.fillKeys) {
        state = mix64(state + 1);
        k = state;
    }
    return f;
}

Hash32 makeId(const IdFamily& family, std::uint64_t index) {
    Hash32 h;
    const std::uint64_t head = permute(index, family.permuteKey);
    putBigEndian(h.bytes.data(), head);
    for (int i = 0; i < 3; ++i) putBigEndian(h.bytes.data() + 8 * (i + 1), mix64(head ^ family.fillKeys[i]));
    return h;
}

std::optional<std::uint64_t> idIndex(const IdFamily& family, const Hash32& id, std::uint64_t count) {
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head = (head << 8) | id.bytes[i];
    const std::uint64_t index = unpermute(head, family.permuteKey);
    if (index >= count) return std::nullopt;
    // Any 8 bytes unscramble to some index, so the other 24 must match too.
    if (makeId(family, index) != id) return std::nullopt;
    return index;
}

void fillBytes(std::uint8_t* out, std::size_t size, std::uint64_t key) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Each word depends only on key and offset, so a shorter fill is a prefix of a longer one.
        if (i % 8 == 0) word = mix64(key + i);
        out[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
    }
}
