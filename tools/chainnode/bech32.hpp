// bech32: segwit address text (BIP 173 for version 0, BIP 350's bech32m for
// version 1 and up) and the checksum of output descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The address of witness `version` (0 to 16) and `program` under `hrp`
// ("bcrt" on regtest). REQUIRES: a program of 2 to 40 bytes.
std::string segwitAddress(std::string_view hrp, unsigned version, std::span<const std::uint8_t> program);

// `descriptor` followed by "#" and its eight-character checksum, as a node
// writes "desc"; the descriptor itself unchanged when it holds a character
// descriptors do not use.
std::string withDescriptorChecksum(std::string_view descriptor);
