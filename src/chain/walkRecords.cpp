/*
 * Turns the node's answers for a block and its transactions into the records to store.
 * blockContext() works out once what the records of a block share, and the small builders fill one
 * model each from it or from their arguments. walkTransaction() decides which records a
 * transaction yields and offers them to a RecordSink, which does the storing.
 */
#include "chain/walkRecords.hpp"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/blockDate.hpp"

namespace chainflow {

// The context keeps a reference to `block`, not a copy, so the answer must outlive it.
BlockContext blockContext(const BlockAnswer& block) {
    return BlockContext{block, std::to_string(block.height), blockInstant(block.time), decomposeDate(block.time)};
}

BlockModel blockRecord(const BlockContext& b) {
    const BlockAnswer& block = b.block;
    return BlockModel{block.hash,   block.confirmations, block.size, block.height, /*Tx=*/{},
                      block.previousblockhash, block.nextblockhash, block.time, b.instant, b.date};
}

void graphNode(const std::string& id, const std::string& heightText, NodeKind kind, NodeModel& into) {
    // Stops the build when the model gains or loses a field: a reused `into` would otherwise keep
    // the previous record's value in a field not set here.
    static_assert(std::tuple_size_v<decltype(NodeModel::fields())> == 7, "every field written");
    const bool address = kind == NodeKind::Address;
    into.Id = id;
    into.Label = id;
    into.Title = id;
    into.Group = heightText;
    into.Value = 1;
    into.Shape = address ? "dot" : "square";
    into.Type = address ? "address" : "tx";
}

void addressRecord(const std::string& address, AddressModel& into) {
    static_assert(std::tuple_size_v<decltype(AddressModel::fields())> == 3, "every field written");
    into.Hash = address;
    into.Amount = 0;
    into.InBittrex = false;
}

TxModel txRecord(const TxAnswer& tx, const BlockContext& b, const std::string& from, const std::string& to) {
    return TxModel{tx.hex,        tx.txid,      tx.hash, from,      to,    /*Amount=*/0,
                   b.block.hash,  b.heightText, tx.time, b.instant, b.date};
}

void flowEdgeRecord(const FlowEdge& flow, EdgeModel& into) {
    static_assert(std::tuple_size_v<decltype(EdgeModel::fields())> == 6, "every field written");
    into.Txid.assign(flow.txid);
    into.From.assign(flow.from);
    into.To.assign(flow.to);
    into.Label = flow.value;
    into.Arrows.assign("to");
    into.BlockHeight = flow.height;
}

std::string outOfRangeLine(const TxAnswer& tx, const TxInput& input, std::size_t outputCount) {
    return fmt::format("transaction {}: an input spends output {} of {}, which has {} outputs", tx.txid, input.vout,
                       input.txid, outputCount);
}

void closingLines(std::int64_t transactionsHandled) {
    consoleLine(fmt::format("realBlocks (blocks with Fee and Amount values): {}", transactionsHandled));
    consoleLine("reached the end of blockchain");
}

// Goes through the outputs first, because each input needs their results: whether an address is
// paid at all decides if an edge in is offered, and the last output address goes into the
// transaction record.
TxCounts walkTransaction(const BlockContext& b, const std::string& listed, const TxAnswer& tx,
                         const SpentOutputOf& spentOf, BlockModel& block, RecordSink& sink) {
    TxCounts counts;
    sink.node(listed, NodeKind::Transaction);
    std::vector<const TxOutput*> paid;  // per output address, the output paying it
    std::vector<const std::string*> outputAddresses;
    for (const TxOutput& out : tx.vout) {
        for (const std::string& address : out.addresses) {
            // Both lists must grow together, as they are read by the same position later. An
            // output with two addresses takes two places, each leading to the same output and so
            // to its full value.
            outputAddresses.push_back(&address);
            paid.push_back(&out);
            sink.node(address, NodeKind::Address);
            sink.address(address);
        }
    }
    counts.outputAddresses = outputAddresses.size();
    // A named string, so that `lastOutput` has something to refer to when no output pays an
    // address.
    const std::string noAddress;
    const std::string& lastOutput = outputAddresses.empty() ? noAddress : *outputAddresses.back();

    for (std::size_t i = 0; i < tx.vin.size(); ++i) {
        // The result is valid only until the next call, so `spent` must not be kept beyond this
        // round.
        const TxOutput* spent = spentOf(i);
        if (!spent || spent->addresses.empty()) {
            ++counts.originAddresses;  // the "origin" entry
            continue;
        }
        block.Tx.push_back(tx.txid);
        for (const std::string& origin : spent->addresses) {
            ++counts.originAddresses;
            sink.node(origin, NodeKind::Address);
            sink.address(origin);
            // The edge in is the same for every output address: offered once.
            if (!outputAddresses.empty()) sink.edge(FlowEdge{tx.txid, origin, listed, spent->value, b.block.height});
            // Pairs each origin with each output address: 2 origins and 3 output addresses offer 2
            // edges in, 6 edges out and 6 hour pairs. The edges out are offered again for the
            // second origin, and the sink has to cope with such repeats; the pairs are meant to
            // add up.
            for (std::size_t p = 0; p < outputAddresses.size(); ++p) {
                sink.edge(FlowEdge{tx.txid, listed, *outputAddresses[p], paid[p]->value, b.block.height});
                sink.pair(tx.time);
            }
        }
        // The first qualifying input's record is the one kept: from its last
        // origin address, to the last output address.
        sink.tx(tx, spent->addresses.back(), lastOutput);
    }
    return counts;
}

}  // namespace chainflow
