// rawTransaction: a transaction read from its serialization, as a node reads
// it: the legacy form and the segwit form (marker 0, flag 1, witnesses after
// the outputs). Nothing here trusts its input: every length is checked
// against the bytes left, so no text makes it read past its end or reserve
// more than the text could hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace chainflow {

struct RawInput {
    std::string txid;  // of the spent transaction, as the node writes it (byte-reversed hex)
    std::uint32_t vout = 0;
    std::optional<std::string> coinbase;  // the coinbase script's hex; none for an ordinary input
};

struct RawOutput {
    std::int64_t value = 0;  // in the smallest unit
    std::vector<std::uint8_t> script;
};

struct RawTransaction {
    std::int32_t version = 0;
    std::uint32_t locktime = 0;
    std::int64_t size = 0;    // bytes of the whole serialization
    std::int64_t weight = 0;  // 3 x the size without witnesses + the size
    std::int64_t vsize = 0;   // weight / 4, rounded up
    std::vector<RawInput> inputs;
    std::vector<RawOutput> outputs;

    bool isCoinbase() const { return inputs.size() == 1 && inputs[0].coinbase.has_value(); }
};

// The most hex digits read: twice a block's largest serialization.
constexpr std::size_t kMaxRawTransactionHex = 8'000'000;

// The transaction whose serialization `hex` (either case) holds. BadInput
// for text that is not hex, too long, or not exactly one transaction.
Result<RawTransaction> parseRawTransaction(std::string_view hex);

}  // namespace chainflow
