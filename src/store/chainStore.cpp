/*
 * Stores and reads the chain's records and the transaction graph, one collection per kind of
 * record. The single saves look a record up before writing and return nothing, passing failures to
 * the log; the bulk calls hand an Error back to the caller. A bulk writer can ask the stored...
 * functions which keys exist and then insert pre-encoded batches, which are not checked for
 * duplicates here. All collection handles share the one document store that ChainStore owns.
 */
#include "store/chainStore.hpp"

#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "store/blockDate.hpp"
#include "store/edgeIdentity.hpp"
#include "store/mongoStore.hpp"

namespace chainflow {

namespace {

// The key that makes a record of each kind one (the saves look it up).
constexpr std::string_view kBlockKey = "hash";
constexpr std::string_view kTxKey = "txid";
constexpr std::string_view kAddressKey = "hash";
constexpr std::string_view kNodeKey = "id";
// Unlike the keys above, this does not single out one record: an edge is identified by five
// values, and edgesOfTxids reads edges by this one alone.
constexpr std::string_view kEdgeTxidKey = "txid";
constexpr std::string_view kHourKey = "hour";
constexpr std::string_view kHourCountKey = "count";

// Inserts `record` when no document of `c` has `key` == `value`. A lookup
// that fails otherwise is logged and nothing is inserted.
template <class Record>
void insertIfAbsent(const Collection& c, std::string_view key, const std::string& value, const Record& record) {
    const Error lookup = findOne<Record>(c, Filter().eq(key, value)).error;
    // The stored document wins: it stays as it is even when `record` differs.
    if (lookup.ok()) return;
    if (!lookup.isNotFound()) {
        check(lookup);
        return;
    }
    check(insertOne(c, record));
}

// Adds each `key` text of the documents of `c` whose `key` is one of `keys`.
Error collectKeys(const Collection& c, std::string_view key, const std::vector<std::string_view>& keys,
                  TextSet& into) {
    // With no keys nothing can match, so the store is not asked.
    if (keys.empty()) return {};
    // bson_iter_init_find needs a null-terminated name, which a string_view does not promise.
    const std::string k(key);
    return c.store->findIn(c.name, key, keys, [&](DocumentStore::Found f) {
        bson_iter_t it;
        std::uint32_t len = 0;
        if (bson_iter_init_find(&it, f.doc, k.c_str()) && BSON_ITER_HOLDS_UTF8(&it)) {
            const char* text = bson_iter_utf8(&it, &len);
            into.insert(std::string_view(text, len));
        } else {
            // A document whose key is not a string is entered as the empty text.
            into.insert(std::string_view());
        }
        return Error{};
    });
}

// The batch holds finished BSON documents back to back in one buffer, and ends()[i] is the offset
// just past document i. With ends of 40 and 100, document 0 is bytes 0 to 39 and document 1 bytes
// 40 to 99.
template <class Record>
Error insertBatch(const Collection& c, const RecordBatch<Record>& batch) {
    const std::size_t n = batch.size();
    if (n == 0) return {};
    // Read-only views of the buffer; bson_t asks for a wide alignment.
    struct Views {
        // Frees the array on every return path. The bson_t entries need no bson_destroy, because
        // bson_init_static only points them at the batch's bytes.
        bson_t* at;
        ~Views() { std::free(at); }
    } views{static_cast<bson_t*>(std::aligned_alloc(alignof(bson_t), n * sizeof(bson_t)))};
    if (!views.at) return Error::make(ErrorKind::Io, "out of memory");
    // These entries point into `views`, which points into `batch`, so both must stay alive and
    // unchanged until insertMany returns.
    std::vector<DocumentStore::Found> docs(n);
    const std::vector<std::size_t>& ends = batch.ends();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch.bytes().data());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        bson_init_static(&views.at[i], bytes + from, ends[i] - from);
        docs[i].doc = &views.at[i];
    }
    return c.store->insertMany(c.name, docs);
}

// The empty filter matches every document, so the limit alone bounds the read: a larger collection
// comes back in part.
template <class Record>
Result<std::vector<Record>> readGraph(const Collection& c) {
    return findAll<Record>(c, Filter{}, FindOptions{.limit = kGraphReadLimit});
}

}  // namespace

// The handles borrow the raw pointer from documents_. Members are initialised in the order of
// their declaration, so documents_ has to be declared before them.
ChainStore::ChainStore(std::unique_ptr<const DocumentStore> documents)
    : documents_(std::move(documents)),
      blocks_{documents_.get(), "blocks"},
      txs_{documents_.get(), "txs"},
      addresses_{documents_.get(), "address"},
      nodes_{documents_.get(), "nodes"},
      edges_{documents_.get(), "edges"},
      hourCounts_{documents_.get(), "hourCounts"},
      labels_{documents_.get(), "labels"},
      walkState_{documents_.get(), "walkState"} {}

void ChainStore::ensureIndexes() const {
    struct IndexDefinition {
        const Collection* collection;
        std::vector<std::string> keys;
    };
    // These cover the lookups made by the saves and the hour counter. In the five-key edge index
    // the order counts: MongoDB can use a leading part of it, such as "txid" alone, but not
    // "label" alone.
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

void ChainStore::saveBlock(const BlockModel& block) const { insertIfAbsent(blocks_, kBlockKey, block.Hash, block); }

void ChainStore::saveTx(const TxModel& tx) const { insertIfAbsent(txs_, kTxKey, tx.Txid, tx); }

void ChainStore::saveAddress(const AddressModel& address) const {
    insertIfAbsent(addresses_, kAddressKey, address.Hash, address);
}

void ChainStore::saveNode(const NodeModel& node) const { insertIfAbsent(nodes_, kNodeKey, node.Id, node); }

// Inserts an unknown edge, leaves an identical one alone, and replaces one whose "arrows" differ.
void ChainStore::saveEdge(const EdgeModel& edge) const {
    const Filter filter = edgeFilter(edge);
    const Result<EdgeModel> found = findOne<EdgeModel>(edges_, filter);
    const Error& lookup = found.error;
    // Tested before the general failure because "not found" is also a lookup that is not ok.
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
    // A failed replacement ends the process, while a failed lookup or insert above only goes to
    // check().
    if (Error e = replaceOne(edges_, filter, edge); !e.ok()) logFatal(e.text);
}

// Adds one on each call, so calling it twice for the same block counts that block twice. The hour
// is the local one.
void ChainStore::countHour(std::int64_t blockTime) const { check(raiseHour(hourText(blockTime), 1)); }

// A separate single-key index for edgesOfTxids; ensureIndexes does not create it.
Error ChainStore::indexEdgesByTxid() const {
    return documents_->createIndex(edges_.name, {std::string(kEdgeTxidKey)});
}

// Like the three functions after it, this adds to `into` without emptying it, so results of
// several calls can be gathered in one set.
Error ChainStore::storedBlockHashes(const std::vector<std::string_view>& keys,
                                    TextSet& into) const {
    return collectKeys(blocks_, kBlockKey, keys, into);
}

Error ChainStore::storedTxids(const std::vector<std::string_view>& keys, TextSet& into) const {
    return collectKeys(txs_, kTxKey, keys, into);
}

Error ChainStore::storedAddresses(const std::vector<std::string_view>& keys,
                                  TextSet& into) const {
    return collectKeys(addresses_, kAddressKey, keys, into);
}

Error ChainStore::storedNodeIds(const std::vector<std::string_view>& keys, TextSet& into) const {
    return collectKeys(nodes_, kNodeKey, keys, into);
}

// An empty list gives an empty result without a query. After a failure part way, `value` can hold
// the edges decoded so far, so `error` comes first.
Result<std::vector<EdgeModel>> ChainStore::edgesOfTxids(const std::vector<std::string_view>& txids) const {
    Result<std::vector<EdgeModel>> read;
    if (txids.empty()) return read;
    read.error = documents_->findIn(edges_.name, kEdgeTxidKey, txids, appendDecoded(read.value));
    return read;
}

Error ChainStore::insertAll(const RecordBatch<BlockModel>& batch) const { return insertBatch(blocks_, batch); }
Error ChainStore::insertAll(const RecordBatch<TxModel>& batch) const { return insertBatch(txs_, batch); }
Error ChainStore::insertAll(const RecordBatch<AddressModel>& batch) const { return insertBatch(addresses_, batch); }
Error ChainStore::insertAll(const RecordBatch<NodeModel>& batch) const { return insertBatch(nodes_, batch); }
Error ChainStore::insertAll(const RecordBatch<EdgeModel>& batch) const { return insertBatch(edges_, batch); }

// The filter is built from the edge itself, so only "arrows", the one value outside it, can differ
// from the stored edge.
Error ChainStore::rewriteEdge(const EdgeModel& edge) const { return replaceOne(edges_, edgeFilter(edge), edge); }

// An upsert: the first raise of an hour creates its counter, starting at `by`.
Error ChainStore::raiseHour(const std::string& hour, std::int64_t by) const {
    return documents_->upsertIncrement(hourCounts_.name, Filter().eq(kHourKey, hour), kHourCountKey, by);
}

// Returns one count per entry of `hours`, in the same order. With "00" and "05" asked for and only
// "05" stored at 7, the answer is -1 and 7.
Result<std::vector<std::int64_t>> ChainStore::hourCounts(const std::vector<std::string>& hours) const {
    using R = Result<std::vector<std::int64_t>>;
    // -1 marks an hour without a counter, which keeps it apart from a stored count of 0.
    std::vector<std::int64_t> counts(hours.size(), -1);
    const std::vector<std::string_view> values(hours.begin(), hours.end());
    Error e = documents_->findIn(hourCounts_.name, kHourKey, values, [&](DocumentStore::Found f) {
        HourCountModel counter;
        if (Error r = fromBson(f.doc, counter); !r.ok()) return r;
        // Documents arrive in the store's order, so each is matched to its positions by text. An
        // hour asked for twice is filled twice, and once a count of 0 or more is set a later
        // document does not overwrite it.
        for (std::size_t i = 0; i < hours.size(); ++i)
            if (hours[i] == counter.Hour && counts[i] < 0) counts[i] = counter.Count;
        return Error{};
    });
    if (!e.ok()) return R::failure(std::move(e));
    return R::success(std::move(counts));
}

Result<std::vector<NodeModel>> ChainStore::getAllNodes() const { return readGraph<NodeModel>(nodes_); }

Result<std::vector<EdgeModel>> ChainStore::getAllEdges() const { return readGraph<EdgeModel>(edges_); }

// `address` comes without a scheme, which is added here. Using `connected.value` below relies on
// startupStop not returning.
std::shared_ptr<const ChainStore> openChainStore(const std::string& address, const std::string& database) {
    Result<std::unique_ptr<MongoStore>> connected = MongoStore::connect("mongodb://" + address, database);
    if (!connected.ok()) startupStop(connected.error.text);
    return std::make_shared<const ChainStore>(std::move(connected.value));
}

}  // namespace chainflow
