// crc32c: CRC-32C (Castagnoli), as OP_MSG checksums and the journal use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace docstore {

// CRC-32C of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace docstore
