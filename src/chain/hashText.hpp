// hashText: block hashes and transaction ids as the node expects them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/result.hpp"

namespace chainflow {

// The most characters a hash text may have: 32 bytes in hexadecimal.
constexpr std::size_t kHashTextMaxChars = 64;

// Reads `text` as a 32-byte value and writes it back as 64 lowercase digits
// (empty on failure).
// Accepts up to 64 hexadecimal digits of either case; an odd count reads as if
// it had a leading "0", and a short text means leading zeros (so "" is the
// zero hash). Refuses a longer text ("max hash string length is 64 bytes") and
// a character that is no hexadecimal digit (BadInput).
Result<std::string> readHashText(std::string_view text);

}  // namespace chainflow
