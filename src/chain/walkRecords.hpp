// walkRecords: what a walk stores for a block, a transaction and the inputs
// it spends, the one rulebook of both walks (explore() and exploreFast()): the
// records and their order, the graph's nodes and edges, the hour counts, the
// out-of-range line and the closing lines. The walks differ only in how they
// fetch, batch and store what these rules decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chain/nodeAnswers.hpp"
#include "store/models.hpp"

namespace chainflow {

// What every record of one block shares.
struct BlockContext {
    const BlockAnswer& block;
    std::string heightText;
    TimePoint instant;
    DateModel date;
};
BlockContext blockContext(const BlockAnswer& block);

// The block's record, its "tx" list empty: walkTransaction() adds to it.
BlockModel blockRecord(const BlockContext& b);

enum class NodeKind { Address, Transaction };
// The graph node of an address or a transaction first met in block
// `heightText`, and an address's record, each written into `into` (whose
// texts keep their buffers).
void graphNode(const std::string& id, const std::string& heightText, NodeKind kind, NodeModel& into);
void addressRecord(const std::string& address, AddressModel& into);
// The record of `tx` for an input that pays it from `from`; `to` is its last
// output address (empty when it pays none).
TxModel txRecord(const TxAnswer& tx, const BlockContext& b, const std::string& from, const std::string& to);
// A value flow of `value` coins from `from` to `to` within transaction `txid`
// of the block at `height`, as walkTransaction() offers it: views of the
// transaction's and its spent outputs' texts.
struct FlowEdge {
    std::string_view txid, from, to;
    double value = 0;
    std::int64_t height = 0;
};
// The record of `flow`, written into `into` (whose texts keep their buffers).
void flowEdgeRecord(const FlowEdge& flow, EdgeModel& into);

// The run-log line for an input of `tx` that spends a position its spent
// transaction (of `outputCount` outputs) lacks.
std::string outOfRangeLine(const TxAnswer& tx, const TxInput& input, std::size_t outputCount);

// The two lines that end every walk, however it ends; `transactionsHandled`
// counts every transaction after the first of each block above
// StartFromBlock, skipped ones included.
void closingLines(std::int64_t transactionsHandled);

// Where walkTransaction() puts what it decides, in the order the standard
// walk stores it. Each call offers a record, which the sink stores unless a
// record of its key is stored (an edge: unless it is stored with the same
// "arrows"; otherwise it is rewritten).
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void node(const std::string& id, NodeKind kind) = 0;
    virtual void address(const std::string& address) = 0;
    virtual void edge(const FlowEdge& edge) = 0;
    // One more origin and output address pair of a transaction of block time `time`.
    virtual void pair(std::int64_t time) = 0;
    virtual void tx(const TxAnswer& tx, const std::string& from, const std::string& to) = 0;
};

// The output input `index` of the transaction spends, or null when it has
// none to give (the spent transaction not given, or no such position; each
// logged by whoever fetched it). Valid until the next call.
using SpentOutputOf = std::function<const TxOutput*(std::size_t index)>;

struct TxCounts {
    std::size_t originAddresses = 0;  // an input without a spent output counts as one
    std::size_t outputAddresses = 0;
};

// Offers `sink` every record of transaction `tx` (listed in its block as
// `listed`): its node, its output addresses, and for each input whose spent
// output pays an address, the origin addresses, the edges, the hour pairs and
// the transaction record; adds `tx`'s id to `block`'s "tx" list once per such
// input. Inputs are asked for in their order, after the outputs are offered.
TxCounts walkTransaction(const BlockContext& b, const std::string& listed, const TxAnswer& tx,
                         const SpentOutputOf& spentOf, BlockModel& block, RecordSink& sink);

}  // namespace chainflow
