// chain: the chain a node serves, from a fixture or generated, behind one set
// of lookups that the RPC methods use. Read-only once built, so any number of
// connections may use it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dialect.hpp"
#include "fixtureChain.hpp"
#include "generatedChain.hpp"
#include "hash.hpp"
#include "jsonWriter.hpp"

using Chain = std::variant<FixtureChain, GeneratedChain>;

enum class AnswerForm { Verbose, Hex };
enum class TxLookup { Found, NotFound, GenesisCoinbase };
enum class BlockLookup {
    Found,
    NotFound,
    TransactionsMissing,  // verbosity 2 or more, and the block lists a transaction the chain does not hold
};

Dialect dialectOf(const Chain& chain);
std::int64_t tipOf(const Chain& chain);
std::int64_t lowestHeightOf(const Chain& chain);
std::optional<Hash32> blockHashAtHeight(const Chain& chain, std::int64_t height);

// Write the "result" of the answer; nothing is written unless Found. Verbosity
// 0 or less is the hex, 1 ids, 2 transaction objects, 3 or more (current
// dialect; 2 in the 0.16 one) transaction objects whose inputs carry "prevout".
BlockLookup writeBlockAnswer(const Chain& chain, const Hash32& hash, int verbosity, JsonWriter& w);
TxLookup writeTxAnswer(const Chain& chain, const Hash32& txid, AnswerForm form, JsonWriter& w);
void writeAccountsAnswer(const Chain& chain, JsonWriter& w);

// One line about the chain for the start-up output: blocks and transactions.
std::string describeChain(const Chain& chain);
