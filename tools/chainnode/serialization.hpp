// serialization: the byte forms behind "hex" answers. They follow the layout
// of the real wire format (little-endian integers, compact sizes, reversed
// hashes), but the ids are not digests of these bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hash.hpp"

void putLE32(std::string& out, std::uint32_t value);
void putLE64(std::string& out, std::uint64_t value);
// The compact size prefix of counts and script lengths.
void putCompactSize(std::string& out, std::uint64_t value);
std::size_t compactSizeBytes(std::uint64_t value);
// The size of a transaction's serialization without its witness data; all of
// `bytes` when they carry none or are not a readable transaction.
std::size_t strippedSizeOf(std::string_view bytes);
// A hash in the byte order the wire uses (the printed order reversed).
void putReversedHash(std::string& out, const Hash32& h);

// The constants of a regtest chain that every block answer shows.
inline constexpr std::uint32_t kRegtestBits = 0x207fffff;
inline constexpr const char* kRegtestBitsText = "207fffff";
inline constexpr const char* kRegtestTargetText = "7fffff0000000000000000000000000000000000000000000000000000000000";
inline constexpr const char* kRegtestDifficultyText = "4.656542373906925e-10";
inline constexpr std::size_t kBlockHeaderBytes = 80;

struct BlockHeaderFields {
    std::int64_t version = 1;
    Hash32 previous;  // all zero for the first block
    Hash32 merkleRoot;
    std::int64_t time = 0;
    std::uint32_t bits = kRegtestBits;
    std::uint32_t nonce = 0;
};
void putBlockHeader(std::string& out, const BlockHeaderFields& header);

// The version a regtest node gives a block: 1 for the genesis block, 0x20000000 after.
std::int64_t blockVersionAt(std::int64_t height);
// Eight lowercase hex digits of the version, as "versionHex".
std::string versionHexText(std::int64_t version);
// "chainwork" of a regtest block: 2 per block up to and including this one, as 64 hex digits.
std::string chainworkText(std::int64_t height);
