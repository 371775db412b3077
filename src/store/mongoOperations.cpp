/*
 * Holds the collection handles and stores and reads chain records and graph parts through them.
 * openCollections has to run before the functions that use the handles, ensureIndexes included.
 * Blocks, transactions, addresses and nodes go through insertIfAbsent, which leaves a stored
 * document as it is, while saveEdge may also replace one. Whole-graph reads hand their error back
 * to the caller, and EdgeSet gives edges a hashed identity in memory.
 */
#include "store/mongoOperations.hpp"

#include <functional>
#include <string_view>

#include "base/log.hpp"

namespace chainflow {

Collection blockCollection;
Collection txCollection;
Collection addressCollection;
Collection nodeCollection;
Collection edgeCollection;
Collection dateCountCollection;
Collection hourCountCollection;

std::string getSession(const std::string& address) {
    Connection connection = connectDatabase("mongodb://" + address);
    if (!connection.error.ok()) startupStop(connection.error.text);
    return connection.defaultDatabase;
}

void openCollections(const std::string& database, const std::string& defaultDatabase) {
    const std::string& db = database.empty() ? defaultDatabase : database;
    blockCollection = {db, "blocks"};
    txCollection = {db, "txs"};
    addressCollection = {db, "address"};
    nodeCollection = {db, "nodes"};
    edgeCollection = {db, "edges"};
    dateCountCollection = {db, "dateCounts"};
    hourCountCollection = {db, "hourCounts"};
}

namespace {

// The five stored keys that identify an edge, in the order of saveEdge's filter.
void edgeIdentity(Filter& filter, const EdgeModel& edge) {
    // These are the keys of the compound index in ensureIndexes, so one index can serve the whole
    // lookup. Unlike EdgeSet::Key, this identity includes the txid: two transactions' edges with
    // equal ends, amount and height are separate documents here but one entry in the set.
    filter.eq("txid", edge.Txid)
        .eq("to", edge.To)
        .eq("from", edge.From)
        .eq("blockheight", edge.BlockHeight)
        .eq("label", edge.Label);
}

// Inserts `record` when no document of `c` has `key` == `value`. A lookup
// that fails otherwise is logged and nothing is inserted.
template <class Record>
void insertIfAbsent(const Collection& c, std::string_view key, const std::string& value, const Record& record) {
    Filter filter;
    filter.eq(key, value);
    Record found;
    // `found` only receives the document and is not compared with `record`. A block first stored
    // as the tip, with an empty NextHash, therefore keeps it empty when it is saved again later.
    const Error lookup = findOne(c, filter, found);
    if (lookup.ok()) return;
    if (!lookup.isNotFound()) {
        check(lookup);
        return;
    }
    check(insertOne(c, record));
}

}  // namespace

void ensureIndexes() {
    struct IndexDefinition {
        const Collection* collection;
        std::vector<std::string> keys;
    };
    // The index on "to" stands beside the compound one because MongoDB uses a compound index by
    // its leading keys, and that one starts with "txid".
    const IndexDefinition indexes[] = {
        {&blockCollection, {"hash"}},
        {&txCollection, {"txid"}},
        {&addressCollection, {"hash"}},
        {&nodeCollection, {"id"}},
        {&nodeCollection, {"type"}},
        {&edgeCollection, {"to"}},
        {&edgeCollection, {"txid", "to", "from", "blockheight", "label"}},
        {&hourCountCollection, {"hour"}},
    };
    for (const IndexDefinition& index : indexes) check(createIndex(*index.collection, index.keys));
}

void saveBlock(const BlockModel& block) { insertIfAbsent(blockCollection, "hash", block.Hash, block); }

void saveTx(const TxModel& tx) { insertIfAbsent(txCollection, "txid", tx.Txid, tx); }

void saveAddress(const AddressModel& address) { insertIfAbsent(addressCollection, "hash", address.Hash, address); }

void saveNode(const Collection& c, const NodeModel& node) { insertIfAbsent(c, "id", node.Id, node); }

void saveEdge(const Collection& c, const EdgeModel& edge) {
    Filter filter;
    edgeIdentity(filter, edge);
    EdgeModel found;
    const Error lookup = findOne(c, filter, found);
    if (lookup.isNotFound()) {
        check(insertOne(c, edge));
        return;
    }
    if (!lookup.ok()) {
        check(lookup);
        return;
    }
    // The filter fixed five of the six values; the same "arrows" too leaves nothing to rewrite.
    if (found.Arrows == edge.Arrows) return;
    // The filter that found the document also selects the one to replace, so the new document has
    // the same identity and differs only in its arrows.
    if (Error e = replaceOne(c, filter, edge); !e.ok()) logFatal(e.text);
}

NodesRead getAllNodes() {
    NodesRead read;
    // The nodes and the error come back together, so a caller must look at the error before taking
    // the list as complete. A list of exactly kGraphReadLimit nodes may also have been cut short.
    read.error = findAll(nodeCollection, Filter{}, FindOptions{.limit = kGraphReadLimit}, read.nodes);
    return read;
}

EdgesRead getAllEdges() {
    EdgesRead read;
    read.error = findAll(edgeCollection, Filter{}, FindOptions{.limit = kGraphReadLimit}, read.edges);
    return read;
}

bool nodeInNodes(const std::vector<NodeModel>& nodes, const NodeModel& node) {
    for (const NodeModel& n : nodes)
        if (n.Id == node.Id) return true;
    return false;
}

bool edgeInEdges(const std::vector<EdgeModel>& edges, const EdgeModel& edge) {
    for (const EdgeModel& e : edges)
        if (e.From == edge.From && e.To == edge.To && e.Label == edge.Label && e.BlockHeight == edge.BlockHeight)
            return true;
    return false;
}

namespace {

EdgeSet::Key edgeKey(const EdgeModel& edge) { return {edge.From, edge.To, edge.Label, edge.BlockHeight}; }

}  // namespace

bool EdgeSet::insert(const EdgeModel& edge) { return keys_.insert(edgeKey(edge)).second; }

bool EdgeSet::contains(const EdgeModel& edge) const { return keys_.count(edgeKey(edge)) != 0; }

std::size_t EdgeSet::KeyHash::operator()(const Key& key) const {
    // The hash has to agree with Key's operator==, which takes 0 and -0 as equal; otherwise equal
    // edges could land in different buckets and both be kept.
    const double label = key.label == 0 ? 0.0 : key.label;  // 0 and -0 are one label
    std::size_t h = std::hash<std::string>{}(key.from);
    // Each step depends on the hash so far, so the order of the values matters: an edge from A to
    // B and one from B to A normally hash differently. Equality does not rest on this, as the set
    // still compares the keys.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.to));
    mix(std::hash<double>{}(label));
    mix(std::hash<std::int64_t>{}(key.blockHeight));
    return h;
}

}  // namespace chainflow
