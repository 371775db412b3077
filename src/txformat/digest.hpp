// digest: SHA-256 and RIPEMD-160, the two digests of the chain's addresses
// (hash160 = RIPEMD-160 of SHA-256, base58check checksums of double SHA-256).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace chainflow {

using Bytes = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest20 = std::array<std::uint8_t, 20>;

Digest32 sha256(Bytes data);
// SHA-256 of SHA-256.
Digest32 sha256d(Bytes data);
Digest20 ripemd160(Bytes data);
// RIPEMD-160 of SHA-256: the hash a pay-to-pubkey-hash script names.
Digest20 hash160(Bytes data);

}  // namespace chainflow
