// hashIndex: an index that answers equality on its fields in O(1) expected
// time. It maps the hash of a document's key (the values at the index's
// paths, missing ones as null) to the ids of the documents holding that key,
// kept in ascending id order, which is natural order. Keys are not copied:
// they are read back from the documents themselves when hashes collide.
// Documents with an array on an indexed path are kept in a side list and
// offered as candidates to every lookup, so answers stay exact. Range reads
// on the first field, and reads in its order, go through one KeyOrder, made
// on the first of them.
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
#include "fieldPath.hpp"
#include "hugePages.hpp"
#include "idRuns.hpp"
#include "keyOrder.hpp"
#include "postingList.hpp"

namespace docstore {

// MongoDB's limit on the fields of a compound index.
constexpr std::size_t kMaxIndexFields = 32;

struct IndexDefinition {
    std::string name;
    std::vector<FieldPath> fields;
    OwnedDoc keyPattern;  // the key document as the client gave it
    bool unique = false;
};

struct IndexKey {
    std::array<bson_value_t, kMaxIndexFields> values;
    std::size_t size = 0;
};

class HashIndex {
public:
    // `docs` is the collection's record array, indexed by document id; it must
    // outlive the index and hold a document for every id the index holds.
    HashIndex(IndexDefinition definition, const std::vector<OwnedDoc>* docs, std::uint64_t seed);
    HashIndex(const HashIndex&) = delete;
    HashIndex& operator=(const HashIndex&) = delete;

    const IndexDefinition& definition() const { return definition_; }
    // A deferred index is not kept up to date (see Collection::deferIndexes).
    bool deferred() const { return deferred_; }
    void setDeferred(bool d) { deferred_ = d; }

    // The key of `doc`; false when an array lies on an indexed path.
    bool keyOf(DocView doc, IndexKey& key) const;
    // The same from a document's elements read beforehand.
    bool keyOf(const DocFields& doc, IndexKey& key) const;

    // REQUIRES: `id` is not in the index and `doc` is the document stored under it.
    void insert(std::uint32_t id, DocView doc);
    // The same with the document's elements read beforehand (from the stored
    // bytes or from an identical copy). `hash`, when given, is the key's hash
    // as keyHash() gave it; `absent` says that clash() found no holder of the
    // key and the index has not changed since: the key is not looked up again.
    void insert(std::uint32_t id, const DocFields& doc, std::optional<std::uint32_t> hash = std::nullopt,
                bool absent = false);

    // The hash of `doc`'s key as the slots know it (it does not change while
    // the index lives); none when an array lies on an indexed path.
    std::optional<std::uint32_t> keyHash(const DocFields& doc) const;
    // Asks the processor for the slot where a probe for `hash` starts, so
    // that a batch of documents can have its next ones' slots on the way
    // while it stores the current one. Only a hint: any state is fine.
    void prefetch(std::uint32_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    // REQUIRES: `doc` is the document `id` was inserted with.
    void erase(std::uint32_t id, DocView doc);

    // Appends the runs holding every document whose key may equal `key`
    // (key.size == field count): the exact matches and the side list. The
    // runs stay valid until the index next changes.
    void candidateRuns(const IndexKey& key, std::vector<IdRun>& out) const;
    // The same for a read that checks every document it is given against
    // its filter: when only one key on the probe path has `key`'s hash, its
    // documents are given without comparing the keys (another key's
    // documents would fail the check), which spares reading a stored
    // document for every lookup.
    void checkedCandidateRuns(const IndexKey& key, std::vector<IdRun>& out) const {
        checkedCandidateRuns(key, hashKey(key), out);
    }
    // The same with the key's hash as keyHash() gives it.
    void checkedCandidateRuns(const IndexKey& key, std::uint32_t hash, std::vector<IdRun>& out) const;
    std::uint32_t keyHash(const IndexKey& key) const { return hashKey(key); }

    // Appends the runs holding every document whose first field may lie in
    // `range`: the values within it, in order, and the side list. The first
    // call orders the index's values (O(n log n), once; safe beside other
    // readers); from then on inserts and erasures keep the order, O(log n)
    // each. The runs stay valid until the index next changes.
    void rangeRuns(const KeyRange& range, std::vector<IdRun>& out) const;
    // The same order of the first field's values, for a read in that order;
    // none while a document has an array on an indexed path, since such a
    // document has no one place in it.
    const KeyOrder* valueOrder() const;

    // Another document (not `self`) whose key equals `doc`'s, if any.
    std::optional<std::uint32_t> findSame(DocView doc, std::uint32_t self) const;
    // What keeps `doc` out of a unique index, its key read once: an array
    // on an indexed path, or another document (not `self`) with its key.
    enum class Clash { None, Taken, Multikey };
    Clash clash(DocView doc, std::uint32_t self) const;
    // The same from the elements read beforehand, with the key's hash when
    // keyHash() gave it already; `absent` is set when no document holds the
    // key, for the insert that follows.
    Clash clash(const DocFields& doc, std::uint32_t self, std::optional<std::uint32_t> hash, bool& absent) const;

    // Rewrites every id through `newIds` (old id -> new id) after the
    // collection closed the gaps in its record array.
    void renumber(const std::vector<std::uint32_t>& newIds);

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t ref = 0;  // 0 empty; kPosting|n a posting list; else id + 1
    };
    static constexpr std::uint32_t kPosting = 0x80000000u;
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

    bool topLevelKeyOf(DocView doc, IndexKey& key) const;
    void insertKey(std::uint32_t id, const IndexKey& key, std::uint32_t hash, bool absent);
    std::uint32_t hashKey(const IndexKey& key) const;
    bool keyEquals(std::uint32_t id, const IndexKey& key) const;
    // Another document (not `self`) whose key is `key`, if any.
    std::optional<std::uint32_t> holderOf(const IndexKey& key, std::uint32_t self) const;
    std::uint32_t representative(std::uint32_t ref) const;
    std::size_t findSlot(std::uint32_t hash, const IndexKey& key) const;
    void appendSlotRuns(std::size_t i, std::vector<IdRun>& out) const;
    void grow();
    void removeSlot(std::size_t i);
    std::uint32_t newPosting();

    IndexDefinition definition_;
    bool topLevel_ = false;  // several fields, each a top-level name: keys are read in one walk
    bool deferred_ = false;
    const std::vector<OwnedDoc>* docs_;
    std::uint64_t seed_;
    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    std::size_t used_ = 0;
    std::vector<PostingList> postings_;  // for keys held by more than one document
    std::vector<std::uint32_t> freePostings_;
    PostingList unkeyed_;  // documents with an array on an indexed path

    const KeyOrder& keyOrder() const;
    // Made by the first range read, which may run beside other reads: the
    // mutex makes one of them build it. Writers (who run alone) keep it.
    mutable std::mutex orderBuild_;
    mutable std::unique_ptr<KeyOrder> order_;
    mutable std::atomic<bool> ordered_{false};
};

}  // namespace docstore
