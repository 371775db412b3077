// chainStore: the chain records and the transaction graph in one document
// store, and the operations of the walker and the API on them.
//
// The save operations report nothing to their caller: every failure reaches
// the run log as exactly one line through check(). A lookup that fails for any
// reason other than "not found" stores nothing, so a passing fault never leaves
// two records for one key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/textSet.hpp"
#include "store/documentStore.hpp"
#include "store/models.hpp"
#include "store/recordBatch.hpp"

namespace chainflow {

// The most documents one whole-graph read returns.
constexpr std::int64_t kGraphReadLimit = 10000;

class ChainStore {
public:
    // The collections "blocks", "txs", "address", "nodes", "edges",
    // "hourCounts", "labels" and "walkState" of `documents`.
    explicit ChainStore(std::unique_ptr<const DocumentStore> documents);

    const Collection& blocks() const { return blocks_; }
    const Collection& txs() const { return txs_; }
    const Collection& addresses() const { return addresses_; }
    const Collection& nodes() const { return nodes_; }
    const Collection& edges() const { return edges_; }
    const Collection& hourCounts() const { return hourCounts_; }
    const Collection& labels() const { return labels_; }
    // The store itself, for the collections of derived data beside the chain's.
    const DocumentStore& documents() const { return *documents_; }
    const Collection& walkState() const { return walkState_; }

    // Creates the ordinary (non-unique) indexes behind every equality lookup
    // of the walker and the API. Each failure goes to check().
    void ensureIndexes() const;

    // Store `block` in "blocks" unless a document with its "hash" is stored.
    void saveBlock(const BlockModel& block) const;
    // Store `tx` in "txs" unless a document with its "txid" is stored.
    void saveTx(const TxModel& tx) const;
    // Store `address` in "address" unless a document with its "hash" is stored.
    void saveAddress(const AddressModel& address) const;
    // Store `node` in "nodes" unless a document with its "id" is stored.
    void saveNode(const NodeModel& node) const;
    // Store `edge` in "edges", or replace the stored document equal to it on
    // "txid", "to", "from", "blockheight" and "label" when its "arrows"
    // differs (the only value that can change). A failed replacement is a
    // fatal log.
    void saveEdge(const EdgeModel& edge) const;
    // Adds one to the counter of the local hour of `blockTime`, as one atomic
    // upsert-increment of the "hourCounts" document whose "hour" is that
    // hour's two-digit text.
    void countHour(std::int64_t blockTime) const;

    // The batched forms, for a walk that decides many records at once. Unlike
    // the saves above they report their failures and log nothing.

    // Makes the index on "edges"' "txid" that edgesOfTxids() reads by.
    Error indexEdgesByTxid() const;
    // Adds to `into` each of `keys` that a stored document holds as its key:
    // a block's "hash", a transaction's "txid", an address's "hash", a node's
    // "id" (the keys the saves above look up), in one read.
    Error storedBlockHashes(const std::vector<std::string_view>& keys, TextSet& into) const;
    Error storedTxids(const std::vector<std::string_view>& keys, TextSet& into) const;
    Error storedAddresses(const std::vector<std::string_view>& keys, TextSet& into) const;
    Error storedNodeIds(const std::vector<std::string_view>& keys, TextSet& into) const;
    // Every stored edge whose "txid" is one of `txids`, in one read: the edges
    // of one txid in natural order, those of different ones in any order.
    // After a failure the value holds what was read before it.
    Result<std::vector<EdgeModel>> edgesOfTxids(const std::vector<std::string_view>& txids) const;
    // Inserts the batch's documents, in order, into their record's collection
    // in one ordered bulk insert. At the first failure the documents before
    // it stay stored.
    Error insertAll(const RecordBatch<BlockModel>& batch) const;
    Error insertAll(const RecordBatch<TxModel>& batch) const;
    Error insertAll(const RecordBatch<AddressModel>& batch) const;
    Error insertAll(const RecordBatch<NodeModel>& batch) const;
    Error insertAll(const RecordBatch<EdgeModel>& batch) const;
    // Replaces the stored edge with `edge`'s identity (store/edgeIdentity.hpp)
    // by `edge`; NotFound when none is stored.
    Error rewriteEdge(const EdgeModel& edge) const;
    // Adds `by` to the counter of `hour` ("00" to "23") in one atomic
    // upsert-increment, as countHour() adds one.
    Error raiseHour(const std::string& hour, std::int64_t by) const;
    // The present count of each of `hours`, -1 for one without a counter, in
    // one read.
    Result<std::vector<std::int64_t>> hourCounts(const std::vector<std::string>& hours) const;

    // Up to kGraphReadLimit documents of "nodes" ("edges") in natural order;
    // never logs. After a failure the value holds what was read before it.
    Result<std::vector<NodeModel>> getAllNodes() const;
    Result<std::vector<EdgeModel>> getAllEdges() const;

private:
    std::unique_ptr<const DocumentStore> documents_;
    Collection blocks_, txs_, addresses_, nodes_, edges_, hourCounts_, labels_, walkState_;
};

// The store of the server at "mongodb://" + `address`, its collections in
// `database` (empty: the one the address names, else "test"), once a server
// answers. A failure is a start-up stop.
std::shared_ptr<const ChainStore> openChainStore(const std::string& address, const std::string& database);

}  // namespace chainflow
