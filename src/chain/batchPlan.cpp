#include "chain/batchPlan.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>
#include <string_view>
#include <unordered_set>

#include "base/log.hpp"
#include "base/runAtOnce.hpp"
#include "chain/walkRecords.hpp"
#include "store/blockDate.hpp"
#include "store/edgeIdentity.hpp"

namespace chainflow {

namespace {

// An offered edge's identity (edgeIdentity.hpp), its texts viewed where the
// batch's blocks hold them; the label as its bits, 0 for -0.
struct OfferedEdge {
    std::string_view txid, to, from;
    std::int64_t height;
    std::uint64_t label;

    explicit OfferedEdge(const FlowEdge& e)
        : txid(e.txid),
          to(e.to),
          from(e.from),
          height(e.height),
          label(std::bit_cast<std::uint64_t>(e.value == 0 ? 0.0 : e.value)) {}
    bool operator==(const OfferedEdge&) const = default;
};

struct OfferedEdgeHash {
    std::size_t operator()(const OfferedEdge& e) const {
        const std::hash<std::string_view> text;
        std::size_t h = text(e.txid);
        for (std::size_t part : {text(e.to), text(e.from), std::hash<std::int64_t>{}(e.height),
                                 std::hash<std::uint64_t>{}(e.label)})
            h = h * 31 + part;
        return h;
    }
};

// The records of one block as walkTransaction() offers them, each decided as
// its namesake of the chain store decides it; a record is built only when it
// is to be stored.
class PlanSink final : public RecordSink {
public:
    PlanSink(BatchPlan& out, StoredKeys& stored, const std::vector<const BatchKeys*>& earlier)
        : out_(out), stored_(stored), earlier_(earlier) {}

    void startBlock(const BlockContext& b) { b_ = &b; }

    void node(const std::string& id, NodeKind kind) override {
        if (!absent(&BatchKeys::nodes, id)) return;
        graphNode(id, b_->heightText, kind, node_);
        add(out_.nodes, node_);
    }
    void address(const std::string& address) override {
        if (!absent(&BatchKeys::addresses, address)) return;
        addressRecord(address, address_);
        add(out_.addresses, address_);
    }
    // A stored edge is looked up by its key text; the edges of the batch
    // itself (most of them) by views of the blocks' texts, which outlive the
    // decisions, so that offering one allocates nothing but its set entry.
    void edge(const FlowEdge& flow) override {
        flowEdgeRecord(flow, edge_);
        if (!stored_.edgeArrows.empty()) {
            if (auto it = stored_.edgeArrows.find(edgeKey(edge_)); it != stored_.edgeArrows.end()) {
                if (it->second != edge_.Arrows) {
                    out_.rewrites.push_back(edge_);
                    it->second = edge_.Arrows;
                }
                return;
            }
        }
        if (offered_.emplace(flow).second) add(out_.edges, edge_);
    }
    void pair(std::int64_t time) override {
        if (!counting_ || time != countedTime_) {
            std::string hour = hourText(time);
            auto [it, fresh] = hourAt_.try_emplace(hour, out_.hours.size());
            if (fresh) out_.hours.emplace_back(std::move(hour), 0);
            countedAt_ = it->second;
            countedTime_ = time;
            counting_ = true;
        }
        ++out_.hours[countedAt_].second;
    }
    void tx(const TxAnswer& tx, const std::string& from, const std::string& to) override {
        if (absent(&BatchKeys::txs, tx.txid)) add(out_.txs, txRecord(tx, *b_, from, to));
    }
    void block(const BlockModel& block) {
        if (absent(&BatchKeys::blocks, block.Hash)) add(out_.blocks, block);
    }

private:
    // Neither stored, nor in an earlier batch, nor decided in this one yet.
    bool absent(TextSet BatchKeys::*member, std::string_view key) {
        const TextSet::Hash hash = TextSet::hashOf(key);
        if ((stored_.*member).contains(key, hash)) return false;
        for (const BatchKeys* b : earlier_)
            if ((b->*member).contains(key, hash)) return false;
        return (out_.keys.*member).insert(key, hash);
    }
    template <class Record>
    void add(RecordBatch<Record>& into, const Record& record) {
        // A value BSON cannot hold, as a failed insert: logged, not stored.
        check(into.add(record, scratch_));
    }

    BatchPlan& out_;
    StoredKeys& stored_;
    const std::vector<const BatchKeys*>& earlier_;
    const BlockContext* b_ = nullptr;
    BsonDoc scratch_;  // keeps its buffer from one record to the next
    // The records offered last, their texts' buffers kept.
    NodeModel node_;
    AddressModel address_;
    EdgeModel edge_;
    std::unordered_set<OfferedEdge, OfferedEdgeHash> offered_;  // every edge this batch stores
    std::unordered_map<std::string, std::size_t> hourAt_;
    bool counting_ = false;  // the hour of countedTime_ is at countedAt_
    std::int64_t countedTime_ = 0;
    std::size_t countedAt_ = 0;
};

}  // namespace

Error BatchWriter::lookUp(const std::vector<WalkBlock>& blocks, StoredKeys& out) const {
    out = StoredKeys{};
    std::vector<std::string_view> blockHashes, txids, ids;
    std::unordered_set<std::string_view> seenIds, seenTxids;
    for (const WalkBlock& b : blocks) {
        if (b.block.height <= startFromBlock_) continue;
        blockHashes.push_back(b.block.hash);
        for (const WalkTx& t : b.txs) {
            if (!t.error.ok()) continue;
            if (seenTxids.insert(t.tx.txid).second) txids.push_back(t.tx.txid);
            if (seenIds.insert(t.listed).second) ids.push_back(t.listed);
            for (const TxOutput& o : t.tx.vout)
                for (const std::string& a : o.addresses)
                    if (seenIds.insert(a).second) ids.push_back(a);
            for (const Spent& s : t.spent)
                for (const std::string& a : s.output.addresses)
                    if (seenIds.insert(a).second) ids.push_back(a);
        }
    }
    // The five lookups side by side, each on a connection of its own; of
    // several failures the first in this order is returned.
    Error failed[5];
    Result<std::vector<EdgeModel>> edges;
    runAtOnce({
        [&] { edges = store_.edgesOfTxids(txids); },
        [&] { failed[3] = store_.storedNodeIds(ids, out.nodes); },
        [&] { failed[2] = store_.storedAddresses(ids, out.addresses); },
        [&] { failed[1] = store_.storedTxids(txids, out.txs); },
        [&] { failed[0] = store_.storedBlockHashes(blockHashes, out.blocks); },
    });
    failed[4] = std::move(edges.error);
    for (Error& e : failed)
        if (!e.ok()) return std::move(e);
    for (const EdgeModel& e : edges.value) out.edgeArrows.try_emplace(edgeKey(e), e.Arrows);
    return {};
}

Error BatchWriter::plan(const std::vector<WalkBlock>& blocks, BatchPlan& out) const {
    StoredKeys stored;
    if (Error e = lookUp(blocks, stored); !e.ok()) return e;
    decide(blocks, std::move(stored), {}, out);
    return {};
}

void BatchWriter::decide(const std::vector<WalkBlock>& blocks, StoredKeys stored,
                         const std::vector<const BatchKeys*>& earlier, BatchPlan& out) const {
    out = BatchPlan{};
    PlanSink sink(out, stored, earlier);
    for (const WalkBlock& wb : blocks) {
        const BlockAnswer& block = wb.block;
        if (block.height <= startFromBlock_) continue;
        const BlockContext b = blockContext(block);
        sink.startBlock(b);
        BlockModel newBlock = blockRecord(b);
        out.transactions += block.tx.size() > 1 ? static_cast<std::int64_t>(block.tx.size() - 1) : 0;
        for (const WalkTx& t : wb.txs) {
            if (!t.error.ok()) continue;
            const SpentOutputOf spentOf = [&t](std::size_t i) { return t.spentOutput(i); };
            (void)walkTransaction(b, t.listed, t.tx, spentOf, newBlock, sink);
        }
        sink.block(newBlock);
    }
}

Error BatchWriter::writeRecords(const BatchPlan& plan) const {
    // The collections are independent of each other: their inserts go side by
    // side, each on a connection of its own, so that the database stores one
    // while the next is sent.
    Error failed[5];
    std::vector<std::function<void()>> inserts;
    auto insert = [&](const auto& batch, Error& into) {
        if (!batch.empty()) inserts.emplace_back([&] { into = store_.insertAll(batch); });
    };
    insert(plan.edges, failed[4]);
    insert(plan.txs, failed[1]);
    insert(plan.nodes, failed[3]);
    insert(plan.addresses, failed[2]);
    insert(plan.blocks, failed[0]);
    runAtOnce(inserts);
    for (Error& e : failed)
        if (!e.ok()) return std::move(e);
    for (const EdgeModel& edge : plan.rewrites)
        if (Error e = store_.rewriteEdge(edge); !e.ok() && !e.isNotFound()) return e;
    return {};
}

}  // namespace chainflow
