// models: the records the system stores and sends, each declared once.
//
// Every record lists its fields once in fields(): the member, the key of the
// stored document and the name in the API's JSON. That one list drives BSON
// encoding and decoding (store/bsonRecord.hpp) and JSON writing (api/json.hpp), so no key is spelled
// twice. Records that are never stored leave the stored key empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace chainflow {

// A machine-word integer: stored as a 32-bit integer while the value fits, as
// a 64-bit one otherwise. A type distinct from std::int64_t (long) so that the
// encoders can tell the two storage rules apart.
using WordInt = long long;
static_assert(!std::is_same_v<WordInt, std::int64_t>, "WordInt must differ from std::int64_t");

// A date-time: stored as UTC milliseconds, shown in the process's local zone.
using TimePoint = std::chrono::system_clock::time_point;

// A list that may be absent (written as null) as well as empty (written as []).
template <class T>
using MaybeList = std::optional<std::vector<T>>;

// Appends `value` to `list`, bringing the list into existence first.
template <class T>
void append(MaybeList<T>& list, T value) {
    if (!list) list.emplace();
    list->push_back(std::move(value));
}

template <class Record, class T>
struct Field {
    std::string_view storedKey;  // key in the stored document
    std::string_view jsonName;   // name in the API's JSON
    T Record::*member;
};

template <class T>
concept HasFields = requires { T::fields(); };

// Hour of day, day of month, month and year of a block time in the local zone.
struct DateModel {
    WordInt Hour = 0;
    WordInt Day = 0;
    WordInt Month = 0;
    WordInt Year = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hour", "hour", &DateModel::Hour},
            Field{"day", "day", &DateModel::Day},
            Field{"month", "month", &DateModel::Month},
            Field{"year", "year", &DateModel::Year},
        };
    }
};

// One document per block walked, in "blocks".
struct BlockModel {
    std::string Hash;
    std::uint64_t Confirmations = 0;
    std::int32_t Size = 0;
    std::int64_t Height = 0;
    std::vector<std::string> Tx;  // a txid once per qualifying input
    std::string PreviousHash;
    std::string NextHash;  // empty for the tip at the time of storing
    std::int64_t Time = 0;
    TimePoint DateT{};
    DateModel Date;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hash", "hash", &BlockModel::Hash},
            Field{"confirmations", "confirmations", &BlockModel::Confirmations},
            Field{"size", "size", &BlockModel::Size},
            Field{"height", "height", &BlockModel::Height},
            Field{"tx", "txid", &BlockModel::Tx},
            Field{"previoushash", "previoushash", &BlockModel::PreviousHash},
            Field{"nexthash", "nexthash", &BlockModel::NextHash},
            Field{"time", "time", &BlockModel::Time},
            Field{"datet", "datef", &BlockModel::DateT},
            Field{"date", "Date", &BlockModel::Date},
        };
    }
};

// One document per transaction, in "txs".
struct TxModel {
    std::string Hex;
    std::string Txid;
    std::string Hash;
    std::string From;
    std::string To;
    double Amount = 0;
    std::string BlockHash;
    std::string BlockHeight;  // decimal text, not a number
    std::int64_t Time = 0;
    TimePoint DateT{};  // the block's time
    DateModel Date;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hex", "hex", &TxModel::Hex},
            Field{"txid", "txid", &TxModel::Txid},
            Field{"hash", "hash", &TxModel::Hash},
            Field{"from", "from", &TxModel::From},
            Field{"to", "to", &TxModel::To},
            Field{"amount", "amount", &TxModel::Amount},
            Field{"blockhash", "blockhash", &TxModel::BlockHash},
            Field{"blockheight", "blockheight", &TxModel::BlockHeight},
            Field{"time", "time", &TxModel::Time},
            Field{"datet", "datef", &TxModel::DateT},
            Field{"date", "Date", &TxModel::Date},
        };
    }
};

// One document per address, in "address".
struct AddressModel {
    std::string Hash;
    double Amount = 0;
    bool InBittrex = false;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hash", "hash", &AddressModel::Hash},
            Field{"amount", "amount", &AddressModel::Amount},
            Field{"inbittrex", "inbittrex", &AddressModel::InBittrex},
        };
    }
};

// A node of the value-flow graph: an address or a transaction, in "nodes".
struct NodeModel {
    std::string Id;
    std::string Label;
    std::string Title;
    std::string Group;  // height text of the block where the walk first met it
    WordInt Value = 0;
    std::string Shape;  // "dot" for an address, "square" for a transaction
    std::string Type;   // "address" or "tx"

    static constexpr auto fields() {
        return std::tuple{
            Field{"id", "id", &NodeModel::Id},
            Field{"label", "label", &NodeModel::Label},
            Field{"title", "title", &NodeModel::Title},
            Field{"group", "group", &NodeModel::Group},
            Field{"value", "value", &NodeModel::Value},
            Field{"shape", "shape", &NodeModel::Shape},
            Field{"type", "type", &NodeModel::Type},
        };
    }
};

// A value flow: input address to transaction, or transaction to output address, in "edges".
struct EdgeModel {
    std::string Txid;
    std::string From;
    std::string To;
    double Label = 0;  // the amount, in coins
    std::string Arrows;
    std::int64_t BlockHeight = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"txid", "txid", &EdgeModel::Txid},
            Field{"from", "from", &EdgeModel::From},
            Field{"to", "to", &EdgeModel::To},
            Field{"label", "label", &EdgeModel::Label},
            Field{"arrows", "arrows", &EdgeModel::Arrows},
            Field{"blockheight", "blockheight", &EdgeModel::BlockHeight},
        };
    }
};

// One hour-of-day counter, in "hourCounts".
struct HourCountModel {
    std::string Hour;  // "00" to "23" when stored
    WordInt Count = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hour", "hour", &HourCountModel::Hour},
            Field{"count", "count", &HourCountModel::Count},
        };
    }
};

// An hour counter's increment that the fast walk has yet to make sure of:
// the counter's value before it, and by how much it rises.
struct PendingCountModel {
    std::string Hour;          // "00" to "23"
    std::int64_t Before = -1;  // -1: the counter did not exist
    std::int64_t By = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"hour", "hour", &PendingCountModel::Hour},
            Field{"before", "before", &PendingCountModel::Before},
            Field{"by", "by", &PendingCountModel::By},
        };
    }
};

// The fast walk's progress record and its lease, the one document of
// "walkState" (store/walkState.hpp).
struct WalkStateModel {
    std::string Name;  // always "fastWalk"
    std::int64_t Version = 0;
    std::string Owner;             // "host:pid:random" of the walk holding the lease; empty: none
    std::int64_t LeaseUntil = 0;   // UTC milliseconds
    std::string Genesis;           // the walk's genesisBlock
    std::int64_t StartFromBlock = 0;
    std::string LastHash;  // the last block whose records are all stored; empty: none yet
    std::int64_t LastHeight = 0;
    std::vector<PendingCountModel> Pending;  // the increments of the batch that ended at LastHash

    static constexpr auto fields() {
        return std::tuple{
            Field{"name", "name", &WalkStateModel::Name},
            Field{"version", "version", &WalkStateModel::Version},
            Field{"owner", "owner", &WalkStateModel::Owner},
            Field{"leaseUntil", "leaseUntil", &WalkStateModel::LeaseUntil},
            Field{"genesis", "genesis", &WalkStateModel::Genesis},
            Field{"startFromBlock", "startFromBlock", &WalkStateModel::StartFromBlock},
            Field{"lastHash", "lastHash", &WalkStateModel::LastHash},
            Field{"lastHeight", "lastHeight", &WalkStateModel::LastHeight},
            Field{"pending", "pending", &WalkStateModel::Pending},
        };
    }
};

// One label of an address, in "labels": an address may carry several, each
// address and label pair once.
struct LabelModel {
    std::string Address;
    std::string Label;
    std::string Source;  // where the label came from: the file it was imported from, or a name given there

    static constexpr auto fields() {
        return std::tuple{
            Field{"address", "address", &LabelModel::Address},
            Field{"label", "label", &LabelModel::Label},
            Field{"source", "source", &LabelModel::Source},
        };
    }
};

// A graph as the API sends it; never stored.
struct NetworkModel {
    MaybeList<NodeModel> Nodes;
    MaybeList<EdgeModel> Edges;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "nodes", &NetworkModel::Nodes},
            Field{"", "edges", &NetworkModel::Edges},
        };
    }
};

struct SankeyNodeModel {
    WordInt Node = 0;
    std::string Name;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "node", &SankeyNodeModel::Node},
            Field{"", "name", &SankeyNodeModel::Name},
        };
    }
};

struct SankeyLinkModel {
    WordInt Source = 0;
    WordInt Target = 0;
    double Value = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "source", &SankeyLinkModel::Source},
            Field{"", "target", &SankeyLinkModel::Target},
            Field{"", "value", &SankeyLinkModel::Value},
        };
    }
};

// Sankey diagram data: numbered nodes and links between node numbers.
struct SankeyModel {
    MaybeList<SankeyNodeModel> Nodes;
    MaybeList<SankeyLinkModel> Links;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "nodes", &SankeyModel::Nodes},
            Field{"", "links", &SankeyModel::Links},
        };
    }
};

// Hour labels and their counts, in the same order.
struct HourAnalysisResp {
    MaybeList<std::string> Labels;
    MaybeList<WordInt> Data;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "labels", &HourAnalysisResp::Labels},
            Field{"", "data", &HourAnalysisResp::Data},
        };
    }
};

}  // namespace chainflow
