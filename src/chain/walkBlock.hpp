// walkBlock: a block as the fast walk hands it from its reader to its writer:
// the node's answer, every transaction after the first, and the output each
// of their inputs spends, or why it has none.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "chain/nodeAnswers.hpp"

namespace chainflow {

// The output an input spends, or why it has none.
struct Spent {
    Error error;                  // the spent transaction could not be had
    bool outOfRange = false;      // its "vout" has no such position
    std::size_t outputCount = 0;  // for the message
    TxOutput output;
};

struct WalkTx {
    std::string listed;  // the id as the block lists it
    Error error;         // the transaction could not be had
    TxAnswer tx;
    std::vector<Spent> spent;  // per input

    // The output input `index` spends; null when it has none.
    const TxOutput* spentOutput(std::size_t index) const {
        const Spent& s = spent[index];
        return s.error.ok() && !s.outOfRange ? &s.output : nullptr;
    }
};

struct WalkBlock {
    BlockAnswer block;
    std::vector<WalkTx> txs;  // every transaction after the first, when the block is above StartFromBlock
};

// The reader's last word: how the walk ended.
struct WalkEnd {
    Error fatal;  // set: the walk stops with exit status 1
};

using WalkItem = std::variant<WalkBlock, WalkEnd>;

}  // namespace chainflow
