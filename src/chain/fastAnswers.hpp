// fastAnswers: the node's answers as the fast walk reads them: a block with
// its transactions inside (getblock verbosity 2, and 3 whose inputs carry the
// spent output as "prevout"), and the same fields as the walker's own
// decoding reads (nodeAnswers.hpp): absent or null leaves a field empty, any
// other type fails the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "base/errors.hpp"
#include "chain/nodeAnswers.hpp"

namespace chainflow {

struct FastTx {
    TxAnswer tx;
    bool timeGiven = false;                       // the answer had a "time"
    std::vector<std::optional<TxOutput>> prevout;  // per input, when the answer carried it
};

struct FastBlock {
    BlockAnswer block;               // "tx" holds the ids, also for a block of transaction objects
    std::int64_t confirmations = 0;  // -1: the block is off the node's main chain
    bool withTransactions = false;   // "tx" listed objects, now in `txs`
    std::int64_t verbosity = 1;      // as asked; a "prevout" counts only when it is 3 or more
    std::vector<FastTx> txs;
};

// A "getblock" result of any verbosity from 1 up.
Error decodeFastBlock(simdjson::dom::element result, FastBlock& out);
// A transaction object, of "getrawtransaction" or inside a block.
Error decodeFastTx(simdjson::dom::element result, FastTx& out);

}  // namespace chainflow
