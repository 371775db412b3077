// nodeAnswers: the node's "getblock" and "getrawtransaction" answers, of any
// verbosity, decoded into plain records of the fields the walks use, and the
// standard walk's two calls.
//
// Decoding follows the node's JSON: a member that is absent or null leaves the
// field empty (zero); one of another type, or a number out of the field's
// range, fails the decoding with a message naming the member. What else is
// read, or required, is set by AnswerRules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "chain/nodeClient.hpp"

namespace chainflow {

// A block with its transactions listed by id.
struct BlockAnswer {
    std::string hash;
    std::uint64_t confirmations = 0;
    std::int32_t size = 0;
    std::int64_t height = 0;
    std::vector<std::string> tx;  // block order; the first is the coinbase
    std::int64_t time = 0;
    std::string previousblockhash;
    std::string nextblockhash;  // empty at the tip
};

struct TxInput {
    std::string txid;       // the transaction whose output is spent; empty for a coinbase input
    std::uint32_t vout = 0;  // position of the spent output in that transaction's "vout"
};

struct TxOutput {
    double value = 0;  // in coins
    // The "scriptPubKey" "addresses" list; a lone "address" text without that
    // list (as newer nodes write it) is read as a list of one.
    std::vector<std::string> addresses;
};

struct TxAnswer {
    std::string hex;
    std::string txid;
    std::string hash;
    std::int64_t time = 0;
    std::vector<TxInput> vin;
    std::vector<TxOutput> vout;
};

// A transaction with what a block of verbosity 2 and 3 adds to it.
struct FastTx {
    TxAnswer tx;
    bool timeGiven = false;                        // the answer had a "time"
    std::vector<std::optional<TxOutput>> prevout;  // per input, when read and given
};

// A block of any verbosity.
struct FastBlock {
    BlockAnswer block;               // "tx" holds the ids, also for a block of transaction objects
    std::int64_t confirmations = 0;  // -1: the block is off the node's main chain
    bool withTransactions = false;   // "tx" listed objects, now in `txs`
    std::int64_t verbosity = 1;      // as asked
    std::vector<FastTx> txs;
};

// What an answer may hold beyond a block of ids or a transaction, and what it
// must hold.
struct AnswerRules {
    // Refuse an answer that lacks (or has null) a member its record is made
    // of: "hash", "height" or "tx" of a block, "txid", "vin" or "vout" of a
    // transaction. The message names every one missing.
    bool wholeRecords = true;
    // A block's "tx" may list transaction objects (getblock verbosity 2 and
    // up), each read as a transaction under these rules.
    bool transactionObjects = false;
    // An input's "prevout" is read (verbosity 3).
    bool prevout = false;
    // "confirmations" -1 is taken: the block has left the node's main chain.
    bool offMainChain = false;
    // A listed transaction without "time" takes its block's, as the node's
    // getrawtransaction gives it.
    bool blockTime = false;
};

// The standard walk's rules: a block of ids and a transaction, each whole.
constexpr AnswerRules kStandardRules{};

// The fast walk's rules for a getblock answer asked for at `verbosity`, and
// for its getrawtransaction answers (those of kStandardRules).
AnswerRules fastBlockRules(std::int64_t verbosity);

// Decode a "getblock" or "getrawtransaction" result into `out` (expected
// empty). The second pair keeps only the standard records.
Error decodeBlockAnswer(simdjson::dom::element result, const AnswerRules& rules, FastBlock& out);
Error decodeTxAnswer(simdjson::dom::element result, const AnswerRules& rules, FastTx& out);
Error decodeBlock(simdjson::dom::element result, const AnswerRules& rules, BlockAnswer& out);
Error decodeTx(simdjson::dom::element result, const AnswerRules& rules, TxAnswer& out);

// "getblock" with [hash, true]; `hash` must already be 64 lowercase digits.
// Decoded under kStandardRules.
Result<BlockAnswer> getBlock(NodeClient& client, std::string_view hash);

// "getrawtransaction" with [txid, 1]; `txid` must already be 64 lowercase digits.
// Decoded under kStandardRules.
Result<TxAnswer> getRawTransaction(NodeClient& client, std::string_view txid);

}  // namespace chainflow
