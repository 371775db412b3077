// base58: base58check address text, as Bitcoin-style nodes print addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The address text of a 20-byte `payload` under the one-byte `version`
// (0x6f: regtest pay-to-pubkey-hash, 0xc4: regtest pay-to-script-hash).
std::string base58CheckAddress(std::uint8_t version, const std::array<std::uint8_t, 20>& payload);
