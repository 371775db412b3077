#include "chain/exploreBlockchain.hpp"

#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "chain/blockSequenceGuard.hpp"
#include "chain/hashText.hpp"
#include "chain/nodeAnswers.hpp"
#include "chain/walkProgress.hpp"
#include "chain/walkRecords.hpp"
#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

namespace {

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

// Each record stored as it is offered, one store call each.
class StoreSink final : public RecordSink {
public:
    StoreSink(const ChainStore& store, const BlockContext& b) : store_(store), b_(b) {}
    void node(const std::string& id, NodeKind kind) override {
        NodeModel record;
        graphNode(id, b_.heightText, kind, record);
        store_.saveNode(record);
    }
    void address(const std::string& address) override {
        AddressModel record;
        addressRecord(address, record);
        store_.saveAddress(record);
    }
    void edge(const FlowEdge& edge) override {
        EdgeModel record;
        flowEdgeRecord(edge, record);
        store_.saveEdge(record);
    }
    void pair(std::int64_t time) override { store_.countHour(time); }
    void tx(const TxAnswer& tx, const std::string& from, const std::string& to) override {
        store_.saveTx(txRecord(tx, b_, from, to));
    }

private:
    const ChainStore& store_;
    const BlockContext& b_;
};

// Stores one transaction of the block, fetching the transactions its inputs
// spend one by one. A transaction the node does not give is skipped; so is an
// input the node does not give, which counts as an "origin".
TxCounts handleTransaction(NodeClient& client, StoreSink& sink, const BlockContext& b, const std::string& txHash,
                           BlockModel& newBlock) {
    TxAnswer blockTx;
    if (!fetchTx(client, txHash, blockTx)) return {};
    TxAnswer spentTx;
    const SpentOutputOf spentOf = [&](std::size_t i) -> const TxOutput* {
        const TxInput& in = blockTx.vin[i];
        if (!fetchTx(client, in.txid, spentTx)) return nullptr;
        if (in.vout >= spentTx.vout.size()) {
            logLine(outOfRangeLine(blockTx, in, spentTx.vout.size()));
            return nullptr;
        }
        return &spentTx.vout[in.vout];
    };
    return walkTransaction(b, txHash, blockTx, spentOf, newBlock, sink);
}

// Stores one block above StartFromBlock and every transaction after its
// first; returns how many transactions it handled.
std::int64_t handleBlock(NodeClient& client, const ChainStore& store, const BlockAnswer& block, WalkProgress& progress) {
    const BlockContext b = blockContext(block);
    BlockModel newBlock = blockRecord(b);
    StoreSink sink(store, b);
    const std::size_t n = block.tx.size();
    for (std::size_t k = 1; k < n; ++k) {
        progress.consoleLine(fmt::format("Block Height: {}, num of Tx: {}/{}", block.height, k, n - 1));
        const TxCounts counts = handleTransaction(client, sink, b, block.tx[k], newBlock);
        progress.consoleLine(fmt::format("originAddresses: {}", counts.originAddresses));
        progress.consoleLine(fmt::format("outputAddresses: {}", counts.outputAddresses));
        progress.transactionDone();
    }
    store.saveBlock(newBlock);
    return n > 1 ? static_cast<std::int64_t>(n - 1) : 0;
}

}  // namespace

void explore(NodeClient& client, const ChainStore& store, const std::string& blockHash, std::int64_t startFromBlock) {
    std::int64_t transactionsHandled = 0;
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
            if (block.height > startFromBlock) transactionsHandled += handleBlock(client, store, block, progress);
            current = block.nextblockhash;
        }
    }
    closingLines(transactionsHandled);
}

}  // namespace chainflow
