// ripemd160: the RIPEMD-160 digest, and HASH160 (RIPEMD-160 of SHA-256), the
// hash of a public key that a pay-to-pubkey-hash address carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Digest20 = std::array<std::uint8_t, 20>;

Digest20 ripemd160(const std::uint8_t* data, std::size_t size);

Digest20 hash160(const std::uint8_t* data, std::size_t size);
