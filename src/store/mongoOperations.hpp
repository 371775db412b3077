// mongoOperations: the database connection, the collection handles, and the
// store operations on chain records and the transaction graph.
//
// The save operations report nothing to their caller: every failure reaches
// the run log as exactly one line through check(). A lookup that fails for any
// reason other than "not found" stores nothing, so a passing fault never leaves
// two records for one key.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/docdb.hpp"
#include "base/errors.hpp"
#include "store/models.hpp"

namespace chainflow {

// The process-wide collection handles, set once by openCollections() on the
// main thread before any other thread exists; only read afterwards.
extern Collection blockCollection;      // "blocks"
extern Collection txCollection;         // "txs"
extern Collection addressCollection;    // "address"
extern Collection nodeCollection;       // "nodes"
extern Collection edgeCollection;       // "edges"
extern Collection dateCountCollection;  // "dateCounts": reserved, never read or written
extern Collection hourCountCollection;  // "hourCounts"

// Connects to "mongodb://" + `address` and waits for a server that
// answers. A failure is a start-up stop. Returns the connection's default
// database name.
std::string getSession(const std::string& address);

// Sets the seven handles, in `database`, or in `defaultDatabase` when it is empty.
void openCollections(const std::string& database, const std::string& defaultDatabase);

// Creates the ordinary (non-unique) indexes behind every equality lookup of
// the walker and the API. Each failure goes to check(). Never touches
// "dateCounts".
void ensureIndexes();

// Store `block` in "blocks" unless a document with its "hash" is stored.
void saveBlock(const BlockModel& block);
// Store `tx` in "txs" unless a document with its "txid" is stored.
void saveTx(const TxModel& tx);
// Store `address` in "address" unless a document with its "hash" is stored.
void saveAddress(const AddressModel& address);
// Store `node` in `c` unless a document with its "id" is stored.
void saveNode(const Collection& c, const NodeModel& node);
// Store `edge` in `c`, or replace the stored document equal to it on "txid",
// "to", "from", "blockheight" and "label" when its "arrows" differs (the only
// value that can change). A failed replacement is a fatal log.
void saveEdge(const Collection& c, const EdgeModel& edge);

// The most documents one whole-graph read returns.
constexpr std::int64_t kGraphReadLimit = 10000;

// Up to kGraphReadLimit documents of "nodes" in natural order; never logs.
// After a failure `nodes` holds what was read before it.
struct NodesRead {
    std::vector<NodeModel> nodes;
    Error error;
};
NodesRead getAllNodes();

// Up to kGraphReadLimit documents of "edges" in natural order; never logs.
struct EdgesRead {
    std::vector<EdgeModel> edges;
    Error error;
};
EdgesRead getAllEdges();

// True when `nodes` holds a node with the same Id. A scan: for lists that
// grow, keep a NodeSet beside the list instead.
bool nodeInNodes(const std::vector<NodeModel>& nodes, const NodeModel& node);

// True when `edges` holds an edge equal to `edge` on From, To, Label (as
// numbers: 0 equals -0, NaN equals nothing) and BlockHeight; Txid and Arrows
// are not compared. A scan: for lists that grow, keep an EdgeSet beside it.
bool edgeInEdges(const std::vector<EdgeModel>& edges, const EdgeModel& edge);

// The identities of nodeInNodes as a hash set, for lists that grow.
class NodeSet {
public:
    // Adds `node`'s identity; false when it was already there.
    bool insert(const NodeModel& node) { return ids_.insert(node.Id).second; }
    bool contains(const NodeModel& node) const { return ids_.count(node.Id) != 0; }

private:
    std::unordered_set<std::string> ids_;
};

// The identities of edgeInEdges as a hash set, for lists that grow.
class EdgeSet {
public:
    // Adds `edge`'s identity; false when it was already there. An edge whose
    // Label is NaN equals nothing, so it is always added.
    bool insert(const EdgeModel& edge);
    bool contains(const EdgeModel& edge) const;

    struct Key {
        std::string from;
        std::string to;
        double label;
        std::int64_t blockHeight;
        bool operator==(const Key& other) const {
            return label == other.label && blockHeight == other.blockHeight && from == other.from &&
                   to == other.to;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

private:
    std::unordered_set<Key, KeyHash> keys_;
};

}  // namespace chainflow
