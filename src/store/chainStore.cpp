#include "store/chainStore.hpp"

#include <string_view>

#include "base/log.hpp"
#include "store/blockDate.hpp"
#include "store/mongoStore.hpp"

namespace chainflow {

namespace {

// The five stored keys that identify an edge, in the order of saveEdge's filter.
Filter edgeIdentity(const EdgeModel& edge) {
    Filter filter;
    filter.eq("txid", edge.Txid)
        .eq("to", edge.To)
        .eq("from", edge.From)
        .eq("blockheight", edge.BlockHeight)
        .eq("label", edge.Label);
    return filter;
}

// Inserts `record` when no document of `c` has `key` == `value`. A lookup
// that fails otherwise is logged and nothing is inserted.
template <class Record>
void insertIfAbsent(const Collection& c, std::string_view key, const std::string& value, const Record& record) {
    const Error lookup = findOne<Record>(c, Filter().eq(key, value)).error;
    if (lookup.ok()) return;
    if (!lookup.isNotFound()) {
        check(lookup);
        return;
    }
    check(insertOne(c, record));
}

template <class Record>
Result<std::vector<Record>> readGraph(const Collection& c) {
    return findAll<Record>(c, Filter{}, FindOptions{.limit = kGraphReadLimit});
}

}  // namespace

ChainStore::ChainStore(std::unique_ptr<const DocumentStore> documents)
    : documents_(std::move(documents)),
      blocks_{documents_.get(), "blocks"},
      txs_{documents_.get(), "txs"},
      addresses_{documents_.get(), "address"},
      nodes_{documents_.get(), "nodes"},
      edges_{documents_.get(), "edges"},
      hourCounts_{documents_.get(), "hourCounts"},
      labels_{documents_.get(), "labels"} {}

void ChainStore::ensureIndexes() const {
    struct IndexDefinition {
        const Collection* collection;
        std::vector<std::string> keys;
    };
    const IndexDefinition indexes[] = {
        {&blocks_, {"hash"}},
        {&blocks_, {"height"}},
        {&txs_, {"txid"}},
        {&txs_, {"datet"}},  // the last day's transactions, read by a range of block times
        {&addresses_, {"hash"}},
        {&nodes_, {"id"}},
        {&nodes_, {"type"}},
        {&edges_, {"to"}},
        {&edges_, {"from"}},
        {&edges_, {"txid", "to", "from", "blockheight", "label"}},
        {&hourCounts_, {"hour"}},
    };
    for (const IndexDefinition& index : indexes)
        check(documents_->createIndex(index.collection->name, index.keys));
}

void ChainStore::saveBlock(const BlockModel& block) const { insertIfAbsent(blocks_, "hash", block.Hash, block); }

void ChainStore::saveTx(const TxModel& tx) const { insertIfAbsent(txs_, "txid", tx.Txid, tx); }

void ChainStore::saveAddress(const AddressModel& address) const {
    insertIfAbsent(addresses_, "hash", address.Hash, address);
}

void ChainStore::saveNode(const NodeModel& node) const { insertIfAbsent(nodes_, "id", node.Id, node); }

void ChainStore::saveEdge(const EdgeModel& edge) const {
    const Filter filter = edgeIdentity(edge);
    const Result<EdgeModel> found = findOne<EdgeModel>(edges_, filter);
    const Error& lookup = found.error;
    if (lookup.isNotFound()) {
        check(insertOne(edges_, edge));
        return;
    }
    if (!lookup.ok()) {
        check(lookup);
        return;
    }
    // The filter fixed five of the six values; the same "arrows" too leaves nothing to rewrite.
    if (found.value.Arrows == edge.Arrows) return;
    if (Error e = replaceOne(edges_, filter, edge); !e.ok()) logFatal(e.text);
}

void ChainStore::countHour(std::int64_t blockTime) const {
    check(documents_->upsertIncrement(hourCounts_.name, Filter().eq("hour", hourText(blockTime)), "count", 1));
}

Result<std::vector<NodeModel>> ChainStore::getAllNodes() const { return readGraph<NodeModel>(nodes_); }

Result<std::vector<EdgeModel>> ChainStore::getAllEdges() const { return readGraph<EdgeModel>(edges_); }

std::shared_ptr<const ChainStore> openChainStore(const std::string& address, const std::string& database) {
    Result<std::unique_ptr<MongoStore>> connected = MongoStore::connect("mongodb://" + address, database);
    if (!connected.ok()) startupStop(connected.error.text);
    return std::make_shared<const ChainStore>(std::move(connected.value));
}

}  // namespace chainflow
