// generatedAnswers: the answers about a generated chain, written from its
// compact records on each call in the shape of the chain's dialect.
#pragma once

#include <cstdint>

#include "answerForms.hpp"
#include "generatedChain.hpp"
#include "jsonWriter.hpp"

// The "getblock" answer with verbosity 1 or more (see BlockForm), and the hex of
// the block's serialization, for the block of `record` (see GeneratedChain).
void writeBlockVerbose(const GeneratedChain& chain, std::uint64_t record, BlockForm form, JsonWriter& w);
void writeBlockHex(const GeneratedChain& chain, std::uint64_t record, JsonWriter& w);
// The verbose "getrawtransaction" answer, and the hex alone.
void writeTxVerbose(const GeneratedChain& chain, std::uint64_t index, JsonWriter& w);
void writeTxHex(const GeneratedChain& chain, std::uint64_t index, JsonWriter& w);
// {"": value left unspent at the tip}
void writeAccounts(const GeneratedChain& chain, JsonWriter& w);
