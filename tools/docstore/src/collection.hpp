// collection: one collection's documents in natural (insertion) order, with
// its indexes. A document's id is its position in the record array; a
// replaced document keeps its id and so its place. Not thread-safe: the
// catalog's lock guards every call.
#pragma once

#include <bson/bson.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "filter.hpp"
#include "hashIndex.hpp"
#include "orderedKeys.hpp"

namespace docstore {

using Uuid = std::array<std::uint8_t, 16>;

// One index and the keys to look up in it: one key per combination of the
// filter's values, `width` values each (views into the filter).
struct IndexLookup {
    const HashIndex* index = nullptr;
    std::size_t width = 0;
    std::vector<bson_value_t> keys;
};

// Which indexes answer a query: one lookup for the equalities of the whole
// filter, or one per branch of a $or whose every branch an index serves.
struct IndexPlan {
    std::vector<IndexLookup> lookups;

    // The runs of ids of every document that can match. Valid until an index changes.
    std::vector<IdRun> candidateRuns() const;
};
Uuid newUuid();

// MongoDB's limit on indexes per collection, _id_ included.
constexpr std::size_t kMaxIndexes = 64;

class Collection {
public:
    Collection(std::string db, std::string name, Uuid uuid);
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    const std::string& db() const { return db_; }
    const std::string& name() const { return name_; }
    std::string ns() const { return db_ + "." + name_; }
    const Uuid& uuid() const { return uuid_; }

    std::size_t count() const { return live_; }
    std::uint64_t dataBytes() const { return bytes_; }
    // Ids run from 0 to slotCount()-1; deleted ones hold no document.
    std::uint32_t slotCount() const { return static_cast<std::uint32_t>(docs_.size()); }
    // Every live id lies in [liveBegin(), liveEnd()), so scans skip the gaps
    // that deletions at either end leave.
    std::uint32_t liveBegin() const { return liveBegin_; }
    std::uint32_t liveEnd() const { return liveEnd_; }
    bool live(std::uint32_t id) const { return id < docs_.size() && static_cast<bool>(docs_[id]); }
    // REQUIRES: live(id).
    DocView doc(std::uint32_t id) const { return docs_[id].view(); }

    // DuplicateKey when a unique index (_id_ included) already holds `doc`'s
    // key, ignoring the document `self` (for replacements).
    Error checkUnique(DocView doc, std::optional<std::uint32_t> self) const;
    // REQUIRES: checkUnique passed; `doc` has its _id first.
    std::uint32_t insert(OwnedDoc doc);
    void replace(std::uint32_t id, OwnedDoc doc);
    void erase(std::uint32_t id);
    std::optional<std::uint32_t> findById(const bson_value_t& id) const;

    const std::vector<std::unique_ptr<HashIndex>>& indexes() const { return indexes_; }
    const HashIndex* findIndex(std::string_view name) const;
    // Builds the index over the stored documents. DuplicateKey when it is
    // unique and two documents share a key; nothing changes then.
    Error addIndex(IndexDefinition definition);
    bool dropIndex(std::string_view name);
    // The value order of the single-field index on `field` (other than _id_),
    // when it has one and no document holds an array there. It is built at
    // the first range read that asks for it and kept by every write from then
    // on, so indexes that no range read uses cost no memory or time for it.
    // REQUIRES the catalog lock, shared or exclusive: a reader building it
    // excludes the other readers with its own mutex, and writers wait for
    // the shared lock to go.
    const OrderedKeys* orderedOn(std::string_view field) const;

    // The index covering the filter's equalities best (all of its fields
    // have one), with the keys to look up; failing that, one such index for
    // each branch of a top-level $or. False when no plan covers the filter.
    bool planIndex(const Filter& filter, IndexPlan& out) const;

    // Open cursors pin the ids; gaps are only closed while nothing is pinned.
    void pin() const { pins_.fetch_add(1); }
    void unpin() const { pins_.fetch_sub(1); }
    // Closes the gaps deleted documents left once they outnumber the living.
    void compactIfSparse();

    // Set when the collection is dropped while cursors still hold it.
    bool dropped = false;
    // Documents the queries of this collection have looked at, for serverStatus.
    mutable std::atomic<std::uint64_t> examined{0};

private:
    bool planLookup(const std::vector<Filter::Equality>& equalities, IndexLookup& out) const;

    std::string db_;
    std::string name_;
    Uuid uuid_;
    std::uint64_t seed_;
    std::vector<OwnedDoc> docs_;
    std::size_t live_ = 0;
    std::uint32_t liveBegin_ = 0;
    std::uint32_t liveEnd_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::unique_ptr<HashIndex>> indexes_;  // [0] is _id_
    // The value orders built so far, of single-field indexes but _id_.
    mutable std::vector<std::unique_ptr<OrderedKeys>> ordered_;
    mutable std::mutex orderedBuild_;
    mutable std::atomic<int> pins_{0};
};

// "E11000 duplicate key error collection: db.c index: name dup key: { k: v }".
std::string duplicateKeyMessage(const Collection& c, const HashIndex& index, DocView doc);

}  // namespace docstore
