// chain: the chain a node serves, from a fixture or generated, behind one set
// of lookups that the RPC methods use. Read-only once built, so any number of
// connections may use it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fixtureChain.hpp"
#include "generatedChain.hpp"
#include "hash.hpp"
#include "jsonWriter.hpp"

using Chain = std::variant<FixtureChain, GeneratedChain>;

enum class AnswerForm { Verbose, Hex };
enum class TxLookup { Found, NotFound, GenesisCoinbase };

std::int64_t tipOf(const Chain& chain);
std::int64_t lowestHeightOf(const Chain& chain);
std::optional<Hash32> blockHashAtHeight(const Chain& chain, std::int64_t height);

// Write the "result" of the answer; nothing is written when the id is unknown.
bool writeBlockAnswer(const Chain& chain, const Hash32& hash, AnswerForm form, JsonWriter& w);
TxLookup writeTxAnswer(const Chain& chain, const Hash32& txid, AnswerForm form, JsonWriter& w);
void writeAccountsAnswer(const Chain& chain, JsonWriter& w);

// One line about the chain for the start-up output: blocks and transactions.
std::string describeChain(const Chain& chain);
