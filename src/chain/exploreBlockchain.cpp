#include "chain/exploreBlockchain.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/blockDate.hpp"
#include "chain/hashText.hpp"
#include "base/log.hpp"
#include "store/models.hpp"
#include "store/chainStore.hpp"
#include "chain/blockSequenceGuard.hpp"
#include "chain/nodeAnswers.hpp"
#include "chain/walkProgress.hpp"

namespace chainflow {

namespace {

// What every record of one block shares.
struct BlockContext {
    const BlockAnswer& block;
    std::string heightText;
    TimePoint instant;
    DateModel date;
};

NodeModel graphNode(const std::string& id, const std::string& heightText, std::string_view shape,
                    std::string_view type) {
    return NodeModel{id, id, id, heightText, 1, std::string(shape), std::string(type)};
}

NodeModel addressNode(const std::string& address, const BlockContext& b) {
    return graphNode(address, b.heightText, "dot", "address");
}

void saveAddressOf(const ChainStore& store, const std::string& address) { store.saveAddress(AddressModel{address, 0, false}); }

// The transaction `id` names (a block's "tx" entry or an input's "txid"), or
// its failure; both the refused text and the failed call go to check().
bool fetchTx(NodeClient& client, const std::string& id, TxAnswer& out) {
    const Result<std::string> hash = readHashText(id);
    if (!check(hash.error)) return false;
    Result<TxAnswer> reply = getRawTransaction(client, hash.value);
    if (!check(reply.error)) return false;
    out = std::move(reply.value);
    return true;
}

struct TxCounts {
    std::size_t originAddresses = 0;
    std::size_t outputAddresses = 0;
};

// Stores one transaction of the block: its node, its output addresses, and
// for each input whose spent output pays an address, the origin addresses,
// the edges, the hour counts and the transaction record. A transaction the
// node does not give is skipped; so is an input the node does not give, which
// counts as an "origin".
TxCounts handleTransaction(NodeClient& client, const ChainStore& store, const BlockContext& b, const std::string& txHash,
                           BlockModel& newBlock) {
    TxCounts counts;
    TxAnswer blockTx;
    if (!fetchTx(client, txHash, blockTx)) return counts;
    store.saveNode(graphNode(txHash, b.heightText, "square", "tx"));

    std::vector<std::string> outputAddresses;
    std::vector<double> outputAmount;
    for (const TxOutput& out : blockTx.vout) {
        for (const std::string& address : out.addresses) {
            outputAddresses.push_back(address);
            outputAmount.push_back(out.value);
            store.saveNode(addressNode(address, b));
            saveAddressOf(store, address);
        }
    }
    counts.outputAddresses = outputAddresses.size();

    for (const TxInput& in : blockTx.vin) {
        TxAnswer txVi;
        if (!fetchTx(client, in.txid, txVi)) {
            ++counts.originAddresses;
            continue;
        }
        if (in.vout >= txVi.vout.size()) {
            logLine(fmt::format("transaction {}: an input spends output {} of {}, which has {} outputs", blockTx.txid,
                                in.vout, in.txid, txVi.vout.size()));
            ++counts.originAddresses;
            continue;
        }
        const TxOutput& spent = txVi.vout[in.vout];
        if (spent.addresses.empty()) {
            ++counts.originAddresses;  // the "origin" entry
            continue;
        }
        newBlock.Tx.push_back(blockTx.txid);
        TxModel newTx{blockTx.hex,  blockTx.txid, blockTx.hash, /*From=*/"",   /*To=*/"", /*Amount=*/0,
                      b.block.hash, b.heightText, blockTx.time, b.instant, b.date};
        for (const std::string& origin : spent.addresses) {
            ++counts.originAddresses;
            newTx.From = origin;
            store.saveNode(addressNode(origin, b));
            saveAddressOf(store, origin);
            const EdgeModel eIn{blockTx.txid, origin, txHash, spent.value, "to", b.block.height};
            for (std::size_t p = 0; p < outputAddresses.size(); ++p) {
                // eIn is the same for every output address: offering it again would store nothing new.
                if (p == 0) store.saveEdge(eIn);
                store.saveEdge(
                         EdgeModel{blockTx.txid, txHash, outputAddresses[p], outputAmount[p], "to", b.block.height});
                store.countHour(blockTx.time);
                newTx.To = outputAddresses[p];
            }
        }
        store.saveTx(newTx);
    }
    return counts;
}

// Stores one block above StartFromBlock and every transaction after its
// first; returns how many transactions it handled.
std::int64_t handleBlock(NodeClient& client, const ChainStore& store, const BlockAnswer& block, WalkProgress& progress) {
    const BlockContext b{block, std::to_string(block.height), blockInstant(block.time), decomposeDate(block.time)};
    BlockModel newBlock{block.hash,   block.confirmations, block.size, block.height, /*Tx=*/{},
                        block.previousblockhash, block.nextblockhash, block.time, b.instant, b.date};
    const std::size_t n = block.tx.size();
    for (std::size_t k = 1; k < n; ++k) {
        progress.consoleLine(fmt::format("Block Height: {}, num of Tx: {}/{}", block.height, k, n - 1));
        const TxCounts counts = handleTransaction(client, store, b, block.tx[k], newBlock);
        progress.consoleLine(fmt::format("originAddresses: {}", counts.originAddresses));
        progress.consoleLine(fmt::format("outputAddresses: {}", counts.outputAddresses));
        progress.transactionDone();
    }
    store.saveBlock(newBlock);
    return n > 1 ? static_cast<std::int64_t>(n - 1) : 0;
}

}  // namespace

void explore(NodeClient& client, const ChainStore& store, const std::string& blockHash, std::int64_t startFromBlock) {
    std::int64_t realBlocks = 0;
    {
        WalkProgress progress;
        BlockSequenceGuard sequence;
        std::string current = blockHash;
        while (!current.empty()) {
            // A block that cannot be read leaves the next link unknown: the walk ends. So does a link
            // back to a walked block or a height out of step, which would walk blocks again.
            const Result<std::string> hash = readHashText(current);
            if (!check(hash.error)) break;
            if (!check(sequence.follow(hash.value))) break;
            Result<BlockAnswer> reply = getBlock(client, hash.value);
            if (!check(reply.error)) break;
            const BlockAnswer& block = reply.value;
            if (!check(sequence.accept(hash.value, block.height))) break;
            progress.atBlock(block.height, block.confirmations);
            if (block.height > startFromBlock) realBlocks += handleBlock(client, store, block, progress);
            current = block.nextblockhash;
        }
    }
    consoleLine(fmt::format("realBlocks (blocks with Fee and Amount values): {}", realBlocks));
    consoleLine("reached the end of blockchain");
}

}  // namespace chainflow
