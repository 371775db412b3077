// explorerModels: the answers of the explorer's routes (a transaction read
// from its serialization, block summaries, counts, search hits); never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/models.hpp"

namespace chainflow {

struct DecodedInputModel {
    std::optional<std::string> Txid;      // the spent transaction; null for a coinbase
    std::optional<std::int64_t> Vout;     // the spent output; null for a coinbase
    std::optional<std::string> Coinbase;  // the coinbase script's hex; null for an ordinary input

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "txid", &DecodedInputModel::Txid},
            Field{"", "vout", &DecodedInputModel::Vout},
            Field{"", "coinbase", &DecodedInputModel::Coinbase},
        };
    }
};

struct DecodedOutputModel {
    std::int64_t N = 0;
    double Value = 0;  // in coins, as the node writes amounts
    std::string Type;
    MaybeList<std::string> Addresses;  // null when the chain's network is not known

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "n", &DecodedOutputModel::N},
            Field{"", "value", &DecodedOutputModel::Value},
            Field{"", "type", &DecodedOutputModel::Type},
            Field{"", "addresses", &DecodedOutputModel::Addresses},
        };
    }
};

struct DecodedTxModel {
    std::int64_t Version = 0;
    std::int64_t Locktime = 0;
    std::int64_t Size = 0;
    std::int64_t Vsize = 0;
    std::int64_t Weight = 0;
    std::vector<DecodedInputModel> Inputs;
    std::vector<DecodedOutputModel> Outputs;
    std::optional<double> Fee;  // in coins; null unless every spent output's transaction is stored

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "version", &DecodedTxModel::Version},
            Field{"", "locktime", &DecodedTxModel::Locktime},
            Field{"", "size", &DecodedTxModel::Size},
            Field{"", "vsize", &DecodedTxModel::Vsize},
            Field{"", "weight", &DecodedTxModel::Weight},
            Field{"", "inputs", &DecodedTxModel::Inputs},
            Field{"", "outputs", &DecodedTxModel::Outputs},
            Field{"", "fee", &DecodedTxModel::Fee},
        };
    }
};

// One transaction as /tx sends it: its stored records, the edges into it and
// out of it, and the transaction read from its stored hex.
struct TxDetailModel {
    MaybeList<TxModel> Tx;
    MaybeList<EdgeModel> In;
    MaybeList<EdgeModel> Out;
    std::optional<DecodedTxModel> Decoded;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "tx", &TxDetailModel::Tx},
            Field{"", "in", &TxDetailModel::In},
            Field{"", "out", &TxDetailModel::Out},
            Field{"", "decoded", &TxDetailModel::Decoded},
        };
    }
};

// A stored block as /blocks lists it.
struct BlockSummaryModel {
    std::string Hash;
    std::int64_t Height = 0;
    std::int64_t Time = 0;
    std::int32_t Size = 0;
    std::int64_t TxCount = 0;  // the length of the block's stored "tx" list

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "hash", &BlockSummaryModel::Hash},
            Field{"", "height", &BlockSummaryModel::Height},
            Field{"", "time", &BlockSummaryModel::Time},
            Field{"", "size", &BlockSummaryModel::Size},
            Field{"", "txCount", &BlockSummaryModel::TxCount},
        };
    }
};

// The collections' counts and the highest stored block height (null when no block is stored).
struct StatsModel {
    std::int64_t Blocks = 0;
    std::int64_t Transactions = 0;
    std::int64_t Addresses = 0;
    std::int64_t Nodes = 0;
    std::int64_t Flows = 0;
    std::int64_t Labels = 0;
    std::optional<std::int64_t> StoredHeight;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "blocks", &StatsModel::Blocks},
            Field{"", "transactions", &StatsModel::Transactions},
            Field{"", "addresses", &StatsModel::Addresses},
            Field{"", "nodes", &StatsModel::Nodes},
            Field{"", "flows", &StatsModel::Flows},
            Field{"", "labels", &StatsModel::Labels},
            Field{"", "storedHeight", &StatsModel::StoredHeight},
        };
    }
};

struct SearchLabelModel {
    std::string Label;
    std::string Address;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "label", &SearchLabelModel::Label},
            Field{"", "address", &SearchLabelModel::Address},
        };
    }
};

struct SearchBlockModel {
    std::string Hash;
    std::int64_t Height = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "hash", &SearchBlockModel::Hash},
            Field{"", "height", &SearchBlockModel::Height},
        };
    }
};

struct SearchModel {
    std::vector<std::string> Addresses;
    std::vector<SearchLabelModel> Labels;
    std::vector<std::string> Transactions;
    std::vector<SearchBlockModel> Blocks;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "addresses", &SearchModel::Addresses},
            Field{"", "labels", &SearchModel::Labels},
            Field{"", "transactions", &SearchModel::Transactions},
            Field{"", "blocks", &SearchModel::Blocks},
        };
    }
};

}  // namespace chainflow
