// ids: deterministic 32-byte ids that encode their own index, so a generated
// chain finds a block or transaction by id without storing any id at all.
#pragma once

#include <cstdint>
#include <optional>

#include "hash.hpp"

// A well-spread 64-bit function of `x` (not invertible).
std::uint64_t mix64(std::uint64_t x);

// One family of ids (blocks, transactions, ...), keyed by the chain's seed.
struct IdFamily {
    std::uint64_t permuteKey = 0;
    std::uint64_t fillKeys[3] = {};
};
IdFamily makeIdFamily(std::uint64_t seed, std::uint64_t domain);

// The id of `index` in `family`: the first 8 bytes are an invertible scramble
// of the index, the other 24 are derived from those 8.
Hash32 makeId(const IdFamily& family, std::uint64_t index);

// The index whose id is `id`, or nullopt when `id` belongs to no index below `count`.
std::optional<std::uint64_t> idIndex(const IdFamily& family, const Hash32& id, std::uint64_t count);

// Fills `size` bytes derived from `key`.
void fillBytes(std::uint8_t* out, std::size_t size, std::uint64_t key);
