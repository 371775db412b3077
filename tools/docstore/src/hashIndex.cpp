/*
 * Maps the values of one or more document fields to the ids of the documents holding them, in an
 * open-addressed table with linear probing. A slot keeps a hash and a ref: 0 for empty, id + 1 for
 * a single holder, or the kPosting bit with an index into postings_ for several. Keys are not
 * stored, so lookups read them back from docs_, which must still hold the documents the slots
 * refer to. Documents with an array on an indexed path go to unkeyed_ instead, and the candidate
 * and range queries add them to their results. An order over the first field is built on first
 * use, then kept up by insert and erase.
 */
#include "hashIndex.hpp"

#include <algorithm>

#include "valueOrder.hpp"

namespace docstore {

HashIndex::HashIndex(IndexDefinition definition, const std::vector<OwnedDoc>* docs, std::uint64_t seed)
    : definition_(std::move(definition)), docs_(docs), seed_(seed) {
    // The single walk is used only for compound indexes whose paths are all undotted; the others
    // resolve each path separately.
    const auto& fields = definition_.fields;
    topLevel_ = fields.size() > 1 && std::all_of(fields.begin(), fields.end(), [](const FieldPath& f) {
                    return f.parts.size() == 1;
                });
}

// One walk over the document for every field, each taking the first element
// of its name as a seek would.
bool HashIndex::topLevelKeyOf(DocView doc, IndexKey& key) const {
    const std::size_t n = key.size;
    // One bit per field still to be found, so n = 2 starts as binary 11; the shift needs n below
    // 64.
    std::uint64_t missing = (std::uint64_t{1} << n) - 1;
    bool array = false;
    walkElements(doc, [&](const RawElement& e) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!(missing >> i & 1) || e.key != definition_.fields[i].parts[0]) continue;
            if (e.type == BSON_TYPE_ARRAY) array = true;
            else if (!elementValue(doc, e, key.values[i])) continue;
            missing &= ~(std::uint64_t{1} << i);
        }
        // Goes on only while a field is unfound and no array has turned up, since one array
        // already rules out a key.
        return missing != 0 && !array;
    });
    if (array) return false;
    // An absent field is keyed as null, so {a: 1} and {a: 1, b: null} share a key on (a, b).
    for (std::size_t i = 0; i < n; ++i)
        if (missing >> i & 1) key.values[i] = nullValue();
    return true;
}

// Returns false when an array makes the document unkeyable; key may then be partly filled and must
// not be used.
bool HashIndex::keyOf(DocView doc, IndexKey& key) const {
    key.size = definition_.fields.size();
    if (topLevel_) return topLevelKeyOf(doc, key);
    for (std::size_t i = 0; i < definition_.fields.size(); ++i) {
        switch (plainValue(doc, definition_.fields[i], key.values[i])) {
            case PathValue::Found: break;
            case PathValue::Missing: key.values[i] = nullValue(); break;
            case PathValue::ThroughArray: return false;
        }
    }
    return true;
}

// Must yield the same key as the DocView overload, because erase looks up by that one whatever
// insert used.
bool HashIndex::keyOf(const DocFields& doc, IndexKey& key) const {
    key.size = definition_.fields.size();
    for (std::size_t i = 0; i < key.size; ++i) {
        const FieldPath& field = definition_.fields[i];
        if (field.parts.size() > 1) {
            switch (plainValue(doc.doc(), field, key.values[i])) {
                case PathValue::Found: continue;
                case PathValue::Missing: key.values[i] = nullValue(); continue;
                case PathValue::ThroughArray: return false;
            }
        }
        RawElement e;
        if (!doc.find(field.parts[0], e) || !elementValue(doc.doc(), e, key.values[i])) {
            key.values[i] = nullValue();
            continue;
        }
        if (e.type == BSON_TYPE_ARRAY) return false;
    }
    return true;
}

// Each value's hash seeds the next, so field order counts. The upper half is folded in before
// narrowing: 0x0000000500000003 gives 3 ^ 5 = 6.
std::uint32_t HashIndex::hashKey(const IndexKey& key) const {
    std::uint64_t h = seed_;
    for (std::size_t i = 0; i < key.size; ++i) h = hashValue(key.values[i], h);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool HashIndex::keyEquals(std::uint32_t id, const IndexKey& key) const {
    IndexKey other;
    if (!keyOf((*docs_)[id].view(), other)) return false;
    for (std::size_t i = 0; i < key.size; ++i)
        if (!valuesEqual(key.values[i], other.values[i])) return false;
    return true;
}

// Any holder serves for comparing, as all ids under a slot share its key. A ref of 1 means id 0.
std::uint32_t HashIndex::representative(std::uint32_t ref) const {
    if (!(ref & kPosting)) return ref - 1;
    // The newest holder of the key: the one an insert most likely finds in the cache.
    return postings_[ref & ~kPosting].last();
}

std::size_t HashIndex::findSlot(std::uint32_t hash, const IndexKey& key) const {
    if (slots_.empty()) return kNotFound;
    const std::size_t mask = slots_.size() - 1;
    // The slot count is a power of two, so the mask wraps the probe. The loop ends because
    // insertKey keeps at least a quarter of the slots empty. Comparing hashes first avoids reading
    // documents that cannot match.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.ref == 0) return kNotFound;
        if (s.hash == hash && keyEquals(representative(s.ref), key)) return i;
    }
}

void HashIndex::grow() {
    const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot, HugePageAllocator<Slot>> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    const std::size_t mask = cap - 1;
    // Keys in the table are distinct and their hashes are stored, so entries are placed again
    // without reading or comparing documents.
    for (const Slot& s : old) {
        if (s.ref == 0) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].ref != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// Backward-shift deletion keeps linear probing free of tombstones.
void HashIndex::removeSlot(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask; slots_[j].ref != 0; j = (j + 1) & mask) {
        const std::size_t home = slots_[j].hash & mask;
        // True when home lies cyclically after the hole and up to j: probing for that entry never
        // crosses the hole, so it stays. With 16 slots, hole 14 and j 1, home 15 or 0 stays, while
        // home 14 must move back or the emptied slot would cut it off.
        const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!between) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = Slot{};
    --used_;
}

std::uint32_t HashIndex::newPosting() {
    if (!freePostings_.empty()) {
        const std::uint32_t n = freePostings_.back();
        freePostings_.pop_back();
        return n;
    }
    postings_.emplace_back();
    return static_cast<std::uint32_t>(postings_.size() - 1);
}

void HashIndex::insert(std::uint32_t id, DocView doc) {
    IndexKey key;
    if (!keyOf(doc, key)) {
        unkeyed_.add(id);
        return;
    }
    insertKey(id, key, hashKey(key), false);
}

// A given hash must be the one keyHash returns for this document. absent promises that no slot has
// the key; if that were untrue, the key would get a second slot and its ids would be split.
void HashIndex::insert(std::uint32_t id, const DocFields& doc, std::optional<std::uint32_t> hash, bool absent) {
    IndexKey key;
    if (!keyOf(doc, key)) {
        unkeyed_.add(id);
        return;
    }
    insertKey(id, key, hash ? *hash : hashKey(key), absent);
}

std::optional<std::uint32_t> HashIndex::keyHash(const DocFields& doc) const {
    IndexKey key;
    if (!keyOf(doc, key)) return std::nullopt;
    return hashKey(key);
}

void HashIndex::insertKey(std::uint32_t id, const IndexKey& key, std::uint32_t h, bool absent) {
    if (order_) order_->add(key.values[0], id);
    if (const std::size_t i = absent ? kNotFound : findSlot(h, key); i != kNotFound) {
        Slot& s = slots_[i];
        if (s.ref & kPosting) {
            postings_[s.ref & ~kPosting].add(id);
        } else {
            const std::uint32_t other = s.ref - 1;
            const std::uint32_t n = newPosting();
            // Taken only after newPosting, which may reallocate postings_.
            PostingList& p = postings_[n];
            p.add(std::min(other, id));
            p.add(std::max(other, id));
            s.ref = kPosting | n;
        }
        return;
    }
    // Grows beyond three quarters full: with 16 slots the 12th key fits (48 > 48 is false) and the
    // 13th doubles the table. An empty table also grows here, before the mask is computed.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].ref != 0) i = (i + 1) & mask;
    slots_[i] = Slot{h, id + 1};
    ++used_;
}

// Call while docs_ still holds the old document: findSlot compares against stored holders, and a
// sole holder already replaced would not be found, leaving its slot behind.
void HashIndex::erase(std::uint32_t id, DocView doc) {
    IndexKey key;
    if (!keyOf(doc, key)) {
        unkeyed_.remove(id);
        return;
    }
    if (order_) order_->remove(key.values[0], id);
    const std::size_t i = findSlot(hashKey(key), key);
    if (i == kNotFound) return;
    Slot& s = slots_[i];
    if (!(s.ref & kPosting)) {
        if (s.ref - 1 == id) removeSlot(i);
        return;
    }
    const std::uint32_t n = s.ref & ~kPosting;
    PostingList& p = postings_[n];
    if (!p.remove(id)) return;
    const std::size_t live = p.liveCount();
    // Back to one holder, the id moves into the slot and the list is recycled. It has to be read
    // before the list is cleared.
    if (live == 1) {
        s.ref = p.first() + 1;
        p.clear();
        freePostings_.push_back(n);
    } else if (live == 0) {
        p.clear();
        freePostings_.push_back(n);
        removeSlot(i);
    }
}

void HashIndex::appendSlotRuns(std::size_t i, std::vector<IdRun>& out) const {
    const Slot& s = slots_[i];
    if (s.ref & kPosting) {
        postings_[s.ref & ~kPosting].appendRuns(out);
    } else {
        out.push_back(IdRun{nullptr, 1, s.ref - 1});
    }
}

// Unkeyed documents are added whatever the key, since one of their arrays may contain the wanted
// value.
void HashIndex::candidateRuns(const IndexKey& key, std::vector<IdRun>& out) const {
    if (const std::size_t i = findSlot(hashKey(key), key); i != kNotFound) appendSlotRuns(i, out);
    unkeyed_.appendRuns(out);
}

// Accepts a lone slot with this hash without comparing keys, which saves reading a document. It
// may belong to another key, so callers must still match the ids returned. The probe runs on to an
// empty slot to learn whether a second slot has the same hash.
void HashIndex::checkedCandidateRuns(const IndexKey& key, std::uint32_t hash, std::vector<IdRun>& out) const {
    std::size_t found = kNotFound;
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask; slots_[i].ref != 0; i = (i + 1) & mask) {
            if (slots_[i].hash != hash) continue;
            if (found != kNotFound) {
                found = findSlot(hash, key);  // two keys share the hash: the right one by comparing
                break;
            }
            found = i;
        }
    }
    if (found != kNotFound) appendSlotRuns(found, out);
    unkeyed_.appendRuns(out);
}

HashIndex::Clash HashIndex::clash(DocView doc, std::uint32_t self) const {
    IndexKey key;
    if (!keyOf(doc, key)) return Clash::Multikey;
    return holderOf(key, self) ? Clash::Taken : Clash::None;
}

// Sets absent only when the key has no slot and never resets it, so the caller initialises it. The
// answer holds for a following insert only while no other insert adds the key.
HashIndex::Clash HashIndex::clash(const DocFields& doc, std::uint32_t self, std::optional<std::uint32_t> hash,
                                  bool& absent) const {
    IndexKey key;
    if (!keyOf(doc, key)) return Clash::Multikey;
    const std::size_t i = findSlot(hash ? *hash : hashKey(key), key);
    if (i == kNotFound) {
        absent = true;
        return Clash::None;
    }
    const Slot& s = slots_[i];
    // A single holder is decided from the slot at hand; only a posting list needs the walk in
    // holderOf.
    if (!(s.ref & kPosting)) return s.ref - 1 != self ? Clash::Taken : Clash::None;
    return holderOf(key, self) ? Clash::Taken : Clash::None;
}

std::optional<std::uint32_t> HashIndex::findSame(DocView doc, std::uint32_t self) const {
    IndexKey key;
    if (!keyOf(doc, key)) return std::nullopt;
    return holderOf(key, self);
}

// Finds a holder other than self, so a document being updated does not collide with its own entry.
std::optional<std::uint32_t> HashIndex::holderOf(const IndexKey& key, std::uint32_t self) const {
    const std::size_t i = findSlot(hashKey(key), key);
    if (i == kNotFound) return std::nullopt;
    const Slot& s = slots_[i];
    if (!(s.ref & kPosting)) {
        if (s.ref - 1 != self) return s.ref - 1;
        return std::nullopt;
    }
    std::vector<IdRun> runs;
    postings_[s.ref & ~kPosting].appendRuns(runs);
    IdRunWalk walk{std::move(runs), 1, std::nullopt};
    while (const auto id = walk.next())
        if (*id != self) return id;
    return std::nullopt;
}

// newIds maps old id to new and must cover every id held: ref 6 is id 5, and newIds[5] = 3 makes
// it ref 4. Hashes depend on values alone, so slots keep their places.
void HashIndex::renumber(const std::vector<std::uint32_t>& newIds) {
    for (Slot& s : slots_) {
        if (s.ref == 0) continue;
        if (!(s.ref & kPosting)) {
            s.ref = newIds[s.ref - 1] + 1;
            continue;
        }
        postings_[s.ref & ~kPosting].renumber(newIds);
    }
    unkeyed_.renumber(newIds);
    if (order_) order_->renumber(newIds);
}

const KeyOrder& HashIndex::keyOrder() const {
    // The acquire load pairs with the release store below, so a reader that sees true also sees
    // the finished order. Others wait on the lock and find order_ already set. insert and erase
    // touch order_ without this lock, so they must not run alongside.
    if (!ordered_.load(std::memory_order_acquire)) {
        std::lock_guard lock{orderBuild_};
        if (!order_) {
            std::vector<std::pair<bson_value_t, std::uint32_t>> entries;
            IndexKey key;
            for (std::uint32_t id = 0; id < docs_->size(); ++id) {
                const OwnedDoc& d = (*docs_)[id];
                if (d && keyOf(d.view(), key)) entries.emplace_back(key.values[0], id);
            }
            auto order = std::make_unique<KeyOrder>();
            order->build(std::move(entries));
            // Assigned only once built, so an exception during the build leaves order_ null and
            // the next call starts again.
            order_ = std::move(order);
        }
        ordered_.store(true, std::memory_order_release);
    }
    return *order_;
}

// Null while any document is unkeyed, because the order lacks those documents and a walk over it
// would miss them.
const KeyOrder* HashIndex::valueOrder() const { return unkeyed_.empty() ? &keyOrder() : nullptr; }

// Only the first field is bounded here, as the order holds no other values.
void HashIndex::rangeRuns(const KeyRange& range, std::vector<IdRun>& out) const {
    keyOrder().rangeRuns(range, out);
    unkeyed_.appendRuns(out);
}

}  // namespace docstore
