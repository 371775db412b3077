// sha256: the SHA-256 digest, for base58check address checksums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(const std::uint8_t* data, std::size_t size);

// SHA-256 applied twice, as the chain hashes everything.
Digest32 sha256d(const std::uint8_t* data, std::size_t size);
