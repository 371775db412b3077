// collection: one collection's documents in natural (insertion) order, with
// its indexes. A document's id is its position in the record array; a
// replaced document keeps its id and so its place. Not thread-safe: the
// catalog's lock guards every call.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "filter.hpp"
#include "hashIndex.hpp"

namespace docstore {

using Uuid = std::array<std::uint8_t, 16>;

// One index and the keys to look up in it: one key per combination of the
// filter's values, `width` values each (views into the filter).
struct IndexLookup {
    const HashIndex* index = nullptr;
    std::size_t width = 0;
    std::vector<bson_value_t> keys;
    // Set for a range read on the index's first field, instead of keys.
    std::optional<KeyRange> range;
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
// The keys a plan may always look up, however small the filter and the collection.
constexpr std::size_t kMaxKeyCombinations = 4096;

// A document on its way into a collection, read once: its top-level
// elements, which give every index its key; each index's key hash, read by
// Collection::prepare (ahead of time, for a batch: see there); and what
// checkUnique found of it: the unique indexes that hold no document with
// its key, so that the insert that follows does not look the key up again.
struct IncomingDoc {
    explicit IncomingDoc(DocView doc) : fields(doc) {}
    DocFields fields;
    const void* preparedBy = nullptr;  // the collection whose indexes `hashes` are of
    std::uint64_t hashed = 0;          // bit i: hashes[i] holds index i's key hash
    std::array<std::uint32_t, kMaxIndexes> hashes{};
    std::uint64_t checkedAt = 0;  // the collection's version at the check; 0: none
    std::uint64_t absent = 0;     // bit i: no document held unique index i's key at the check
};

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
    // Grows with every change to the documents or the indexes: a walk over
    // index runs made at one version may go on while the version holds.
    std::uint64_t version() const { return version_; }
    // REQUIRES: live(id).
    DocView doc(std::uint32_t id) const { return docs_[id].view(); }
    // A document's record id (MongoDB's $recordId): given at insertion from a
    // counter that starts at 1, kept by replacements, ascending in natural
    // order. The journal keeps it, so a restart gives the same ids.
    std::int64_t recordId(std::uint32_t id) const { return recordIds_[id]; }
    // The record id the next insertion gets.
    std::int64_t nextRecordId() const { return nextRecordId_; }
    void raiseNextRecordId(std::int64_t next) { nextRecordId_ = std::max(nextRecordId_, next); }

    // DuplicateKey when a unique index (_id_ included) already holds `doc`'s
    // key, ignoring the document `self` (for replacements).
    Error checkUnique(DocView doc, std::optional<std::uint32_t> self) const;
    // Reads the key hash of every index of `doc` into it and asks the
    // processor for the slots they lead to: a batch prepares a few
    // documents ahead of the one it stores, so that their slots are in the
    // cache by the time they are looked up. The hashes stay good while the
    // collection keeps its indexes; checkUnique prepares a document that is not.
    void prepare(IncomingDoc& doc) const;
    // The same for a new document, noting in `doc` what the insert can use.
    Error checkUnique(IncomingDoc& doc) const;
    // REQUIRES: checkUnique passed; `doc` has its _id first; `recordId`,
    // when given, above every record id in the collection (see canTakeRecordId).
    // `read` holds the same bytes as `doc` and was checked by checkUnique
    // (what it noted counts while the collection is unchanged).
    std::uint32_t insert(OwnedDoc doc, std::optional<std::int64_t> recordId, const IncomingDoc& read);
    bool canTakeRecordId(std::int64_t recordId) const {
        return recordId > 0 && (recordIds_.empty() || recordId > recordIds_.back());
    }
    void replace(std::uint32_t id, OwnedDoc doc);
    void erase(std::uint32_t id);
    std::optional<std::uint32_t> findById(const bson_value_t& id) const;

    const std::vector<std::unique_ptr<HashIndex>>& indexes() const { return indexes_; }
    const HashIndex* findIndex(std::string_view name) const;
    // Builds the index over the stored documents. DuplicateKey when it is
    // unique and two documents share a key; nothing changes then.
    Error addIndex(IndexDefinition definition);
    bool dropIndex(std::string_view name);
    // The single-field index on `field` (other than _id_) whose value order
    // (HashIndex::valueOrder) can answer a read in the field's order: there
    // is one and no document holds an array there. The order is the one the
    // index's range reads use, built at the first read of either kind and
    // kept by every write from then on, so indexes that no such read uses
    // cost no memory or time for it. REQUIRES the catalog lock, shared or
    // exclusive: a reader building it excludes the other readers with the
    // index's own mutex, and writers wait for the shared lock to go.
    const HashIndex* orderedOn(std::string_view field) const;

    // The index covering the filter's equalities best (all of its fields
    // have one), with the keys to look up; failing that, one such index for
    // each branch of a top-level $or. False when no plan covers the filter.
    // A plan's keys are at most as many as the filter's values, the
    // collection's documents or kMaxKeyCombinations, whichever is most, so
    // an $in of any length is answered from an index, and the product of a
    // compound index's lists never costs more than a scan would. A filter
    // no equality plan covers may still be read through the range of an
    // index's first field ($gt $gte $lt $lte).
    bool planIndex(const Filter& filter, IndexPlan& out) const;

    // For a journal's replay: from now on indexes that are not unique are
    // neither built nor kept (unique ones are, since inserts check them);
    // the replay then fills each deferred index once, in parallel with
    // others (fill, on any thread: it only reads the documents), and ends
    // the deferral. REQUIRES: nothing reads the collection meanwhile.
    void deferIndexes();
    std::vector<HashIndex*> deferredIndexes();
    void fill(HashIndex& index) const;
    void endDeferral();

    // Open cursors pin the ids; gaps are only closed while nothing is pinned.
    void pin() const { pins_.fetch_add(1); }
    void unpin() const { pins_.fetch_sub(1); }
    // Closes the gaps deleted documents left once they outnumber the living.
    void compactIfSparse();

    // Set when the collection is dropped while cursors still hold it.
    bool dropped = false;
    // Documents the queries of this collection have looked at, for
    // serverStatus: each read adds its own count (MatchWalk::examined, which
    // explain reports) when it ends.
    mutable std::atomic<std::uint64_t> examined{0};

private:
    bool planLookup(const std::vector<Filter::Equality>& equalities, std::size_t maxKeys, IndexLookup& out) const;
    std::size_t keyBudget(std::size_t filterValues) const;
    bool planRange(const Filter& filter, IndexLookup& out) const;

    std::string db_;
    std::string name_;
    Uuid uuid_;
    std::uint64_t seed_;
    std::vector<OwnedDoc> docs_;
    std::vector<std::int64_t> recordIds_;  // by id, as docs_
    std::int64_t nextRecordId_ = 1;
    std::size_t live_ = 0;
    std::uint32_t liveBegin_ = 0;
    std::uint32_t liveEnd_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t version_ = 0;
    bool deferring_ = false;
    std::vector<std::unique_ptr<HashIndex>> indexes_;  // [0] is _id_
    mutable std::atomic<int> pins_{0};
};

// "E11000 duplicate key error collection: db.c index: name dup key: { k: v }".
std::string duplicateKeyMessage(const Collection& c, const HashIndex& index, DocView doc);

}  // namespace docstore
