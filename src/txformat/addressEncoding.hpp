// addressEncoding: the networks a chain can belong to and the address texts
// of each: base58check for key and script hashes, bech32 (witness version 0)
// and bech32m (versions 1 to 16) for witness programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "txformat/digest.hpp"

namespace chainflow {

enum class Network { Main, Test, Testnet4, Signet, Regtest };

// The network whose genesis block has the hash `genesisHash` (64 hex digits,
// either case); none for any other text.
std::optional<Network> networkOfGenesis(std::string_view genesisHash);

// What an address of `network` starts with: the base58check version bytes
// and the bech32 human-readable part.
struct AddressPrefixes {
    std::uint8_t pubkeyHash;
    std::uint8_t scriptHash;
    std::string_view hrp;
};
AddressPrefixes prefixesOf(Network network);

// The base58check text of `version` followed by `payload`.
std::string base58Check(std::uint8_t version, Bytes payload);

// The segwit address of a witness program: bech32 for version 0, bech32m for
// versions 1 to 16. None for a version above 16 or a program outside 2 to 40
// bytes.
std::optional<std::string> segwitAddress(std::string_view hrp, int version, Bytes program);

}  // namespace chainflow
