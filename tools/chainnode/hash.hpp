// hash: 32-byte ids (block hashes, transaction ids) and their hex text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// The bytes in the order the node prints them: bytes[0] is the first hex pair.
struct Hash32 {
    std::array<std::uint8_t, 32> bytes{};
    auto operator<=>(const Hash32&) const = default;
};

struct Hash32Hasher {
    std::size_t operator()(const Hash32& h) const noexcept {
        std::uint64_t v;
        std::memcpy(&v, h.bytes.data() + 8, sizeof v);  // ids are uniformly spread
        return static_cast<std::size_t>(v);
    }
};

// Exactly 64 hex digits of either case; nullopt otherwise.
std::optional<Hash32> parseHash(std::string_view text);

// True when `text` is 64 lowercase hex digits, the form the node writes.
bool isCanonicalHashText(std::string_view text);

// Appends the 64 lowercase hex digits of `h`.
void appendHashHex(std::string& out, const Hash32& h);
std::string hashHex(const Hash32& h);

// Appends `size` bytes as lowercase hex.
void appendHex(std::string& out, const std::uint8_t* data, std::size_t size);

// Decodes an even number of hex digits (either case); nullopt on anything else.
std::optional<std::string> decodeHex(std::string_view text);

// True when `text` is an even count of hex digits (either case), possibly none.
bool isHexText(std::string_view text);
