// generatedScripts: the keys, scripts and addresses of a generated chain, all
// derived from its seed and an output's address number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "generatedChain.hpp"

using PubKey = std::array<std::uint8_t, 33>;
using Payload = std::array<std::uint8_t, 20>;
using Program32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kCoinbaseWitnessBytes = 1 + 1 + 32;  // the witness reserved value

// A script's bytes and its "asm" text.
struct Script {
    std::string bytes;
    std::string asmText;
};

// True for the kinds whose "addresses" list is not empty.
bool paysAddress(OutputKind kind);
// The segwit kinds: spent with a witness and an empty scriptSig.
bool isWitnessKind(OutputKind kind);

// The public key of an address number, and the taproot output key.
PubKey pubKeyOf(const GeneratedChain& c, std::uint32_t address);
Program32 taprootKeyOf(const GeneratedChain& c, std::uint32_t address);

// The base58check text of a pay-to-pubkey-hash (`scriptHash` false) or pay-to-script-hash address.
std::string addressText(const GeneratedChain& c, std::uint32_t address, bool scriptHash);
// The bech32 or bech32m text of a segwit output's one address; empty for another kind.
std::string segwitAddressOf(const GeneratedChain& c, const GenOutput& o);

// The output's script; `txIndex` is its transaction (a commitment's data derives from it).
Script scriptPubKey(const GeneratedChain& c, const GenOutput& o, std::uint64_t txIndex);
// The scriptSig of input `inputIndex` spending `spent`; empty for a segwit or nonstandard output.
Script scriptSig(const GeneratedChain& c, const GenOutput& spent, std::uint64_t inputIndex);
// The witness stack of input `inputIndex` spending `spent`; empty for a legacy output.
std::vector<std::string> witnessOf(const GeneratedChain& c, const GenOutput& spent, std::uint64_t inputIndex);
// A coinbase's script: the height as a script number, then an extra-nonce push.
std::string coinbaseScript(std::uint64_t height);

// Byte lengths, without building the scripts: an output's script, the scriptSig
// and the witness stack (its item count included) of an input spending `spent`.
std::size_t scriptPubKeyBytes(OutputKind kind);
std::size_t scriptSigBytes(OutputKind spent);
std::size_t witnessBytes(OutputKind spent);
