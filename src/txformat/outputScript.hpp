// outputScript: what an output's script pays to, as a node's solver reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "txformat/addressEncoding.hpp"
#include "txformat/digest.hpp"

namespace chainflow {

// The kinds of output scripts, named by their usual short names.
enum class ScriptType { PubKey, PubKeyHash, ScriptHash, Multisig, WitnessKeyHash, WitnessScriptHash, Taproot,
                        WitnessUnknown, Anchor, NullData, Nonstandard };

// "p2pk", "p2pkh", "p2sh", "multisig", "p2wpkh", "p2wsh", "p2tr",
// "witness_unknown", "anchor", "nulldata", "nonstandard".
std::string_view scriptTypeName(ScriptType type);

struct OutputPayee {
    ScriptType type = ScriptType::Nonstandard;
    // The addresses paid, in the script's order: one for the hash and witness
    // kinds, the key's pay-to-pubkey-hash address for a pay-to-pubkey output,
    // one per key for a multisig output, none for nulldata and nonstandard.
    std::vector<std::string> addresses;
};

// The type of `script` and the addresses it pays on `network`.
OutputPayee readOutputScript(Bytes script, Network network);
// The type alone, for a chain of no known network.
ScriptType scriptTypeOf(Bytes script);

}  // namespace chainflow
