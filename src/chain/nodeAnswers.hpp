// nodeAnswers: the walker's two node calls, "getblock" and "getrawtransaction",
// with their answers decoded into plain records of the fields the walk uses.
//
// Decoding follows the node's JSON: a member that is absent or null leaves the
// field empty (zero); one of another type, or a number out of the field's
// range, fails the decoding with a message naming the member.
#pragma once

#include <cstdint>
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

// Decode a "getblock" or "getrawtransaction" result into `out` (expected empty).
Error decodeBlock(simdjson::dom::element result, BlockAnswer& out);
Error decodeTx(simdjson::dom::element result, TxAnswer& out);

// As decodeBlock() and decodeTx(), and refuse an answer that lacks (or has
// null) a member its record is made of: "hash", "height" or "tx" of a block,
// "txid", "vin" or "vout" of a transaction. The message names every one missing.
Error decodeWholeBlock(simdjson::dom::element result, BlockAnswer& out);
Error decodeWholeTx(simdjson::dom::element result, TxAnswer& out);

// "getblock" with [hash, true]; `hash` must already be 64 lowercase digits.
// Decoded by decodeWholeBlock().
Result<BlockAnswer> getBlock(NodeClient& client, std::string_view hash);

// "getrawtransaction" with [txid, 1]; `txid` must already be 64 lowercase digits.
// Decoded by decodeWholeTx().
Result<TxAnswer> getRawTransaction(NodeClient& client, std::string_view txid);

}  // namespace chainflow
