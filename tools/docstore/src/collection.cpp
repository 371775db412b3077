/*
 * Keeps a collection's documents in a vector, where a position serves as the document's id, and
 * its hash indexes in step with them. Before a write, checkUnique asks the unique indexes for a
 * clash; insert and replace then change documents and indexes without asking again. Erasing leaves
 * an empty slot, so ids hold until compactIfSparse closes the gaps. For queries, planIndex turns a
 * filter into lookups, and candidateRuns turns those into runs of ids still to be matched against
 * the filter.
 */
#include "collection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

#include "documentId.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

// Index `i`'s key hash as Collection::prepare read it into `doc`, when it did
// so for `collection`.
std::optional<std::uint32_t> preparedHash(const IncomingDoc& doc, const void* collection, std::size_t i) {
    // Bit i of `hashed` says whether hashes[i] was filled: with hashed = 5, indexes 0 and 2 have a
    // hash and index 1 gives nullopt.
    if (doc.preparedBy != collection || !(doc.hashed >> i & 1)) return std::nullopt;
    return doc.hashes[i];
}

// Keeps ids clear of UINT32_MAX, which checkUnique passes to an index as an id that no document
// has.
constexpr std::uint32_t kMaxRecords = 0x7ffffff0u;
constexpr std::size_t kCompactMinGaps = 1024;

// One generator serves the whole process; the lock is needed because two threads must not draw
// from a standard engine at once.
std::uint64_t randomSeed() {
    static std::mt19937_64 gen{std::random_device{}()};
    static std::mutex m;
    std::lock_guard lock{m};
    return gen();
}

bool isNaN(const bson_value_t& v) {
    return (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) && std::isnan(numericValue(v));
}

IndexDefinition idIndexDefinition() {
    IndexDefinition s;
    s.name = "_id_";
    s.fields.push_back(makeFieldPath("_id"));
    BsonPtr key = newBson();
    bson_append_int32(key.get(), "_id", 3, 1);
    s.keyPattern = OwnedDoc::copyOf(key.get());
    s.unique = true;
    return s;
}

}  // namespace

Uuid newUuid() {
    Uuid u;
    const std::uint64_t a = randomSeed(), b = randomSeed();
    std::memcpy(u.data(), &a, 8);
    std::memcpy(u.data() + 8, &b, 8);
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

Collection::Collection(std::string db, std::string name, Uuid uuid)
    : db_(std::move(db)), name_(std::move(name)), uuid_(uuid), seed_(randomSeed()) {
    // The _id index stays at position 0, which findById, dropIndex and orderedOn rely on. It is
    // given the address of docs_ because an index reads its keys back from there.
    indexes_.push_back(std::make_unique<HashIndex>(idIndexDefinition(), &docs_, seed_));
}

std::string duplicateKeyMessage(const Collection& c, const HashIndex& index, DocView doc) {
    IndexKey key;
    std::string text = "E11000 duplicate key error collection: " + c.ns() + " index: " + index.definition().name + " dup key: { ";
    if (index.keyOf(doc, key)) {
        for (std::size_t i = 0; i < key.size; ++i) {
            if (i) text += ", ";
            text += index.definition().fields[i].dotted + ": " + valueToJson(key.values[i]);
        }
    }
    return text + " }";
}

// `self` is set when a document is being replaced: its own entry is then no clash, and the record
// limit does not apply since nothing is added. All unique indexes are asked before a change is
// made to one.
Error Collection::checkUnique(DocView doc, std::optional<std::uint32_t> self) const {
    if (!self && docs_.size() >= kMaxRecords)
        return makeError(ErrorCode::InternalError, "collection " + ns() + " holds the most records docstore supports");
    const std::uint32_t me = self.value_or(UINT32_MAX);
    for (const auto& index : indexes_) {
        if (!index->definition().unique) continue;
        switch (index->clash(doc, me)) {
            case HashIndex::Clash::None: break;
            case HashIndex::Clash::Multikey:
                return makeError(ErrorCode::NotImplemented, "docstore does not support array values in unique index " +
                                                                index->definition().name);
            case HashIndex::Clash::Taken:
                return makeError(ErrorCode::DuplicateKey, duplicateKeyMessage(*this, *index, doc));
        }
    }
    return Error::none();
}

// Hashes the key for each index, unique or not. Results go by position in indexes_, so they are
// good only while no index is added or dropped; cmdInsert keeps the exclusive lock from here to
// the insert.
void Collection::prepare(IncomingDoc& doc) const {
    doc.preparedBy = this;
    doc.hashed = 0;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        const std::optional<std::uint32_t> hash = indexes_[i]->keyHash(doc.fields);
        if (!hash) continue;
        doc.hashes[i] = *hash;
        doc.hashed |= std::uint64_t{1} << i;
        indexes_[i]->prefetch(*hash);
    }
}

// The check for inserts. It also notes in `absent` which unique indexes were found to lack the
// key, so that insert can pass this finding on to them.
Error Collection::checkUnique(IncomingDoc& doc) const {
    if (docs_.size() >= kMaxRecords)
        return makeError(ErrorCode::InternalError, "collection " + ns() + " holds the most records docstore supports");
    if (doc.preparedBy != this) prepare(doc);
    doc.absent = 0;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        const HashIndex& index = *indexes_[i];
        if (!index.definition().unique) continue;
        bool absent = false;
        switch (index.clash(doc.fields, UINT32_MAX, preparedHash(doc, this, i), absent)) {
            case HashIndex::Clash::None: break;
            case HashIndex::Clash::Multikey:
                return makeError(ErrorCode::NotImplemented, "docstore does not support array values in unique index " +
                                                                index.definition().name);
            case HashIndex::Clash::Taken:
                return makeError(ErrorCode::DuplicateKey, duplicateKeyMessage(*this, index, doc.fields.doc()));
        }
        if (absent) doc.absent |= std::uint64_t{1} << i;
    }
    // Stored one higher than the version, so a check at version 0 leaves 1, not 0. A write in
    // between raises version_, and insert then ignores `absent`.
    doc.checkedAt = version_ + 1;
    return Error::none();
}

// Takes uniqueness as already checked. `read` must describe the same content as `doc`, since the
// index keys are taken from it.
std::uint32_t Collection::insert(OwnedDoc doc, std::optional<std::int64_t> recordId, const IncomingDoc& read) {
    const auto id = static_cast<std::uint32_t>(docs_.size());
    const std::int64_t rid = recordId.value_or(nextRecordId_);
    recordIds_.push_back(rid);
    // Keeps later record ids above a given one: with 5 next, a given 10 makes 11 next, while a
    // given 3 leaves 5.
    nextRecordId_ = std::max(nextRecordId_, rid + 1);
    bytes_ += doc.size();
    docs_.push_back(std::move(doc));
    // With nothing live, the range restarts at the new document instead of stretching over empty
    // slots: after 0 to 4 were erased, inserting id 5 gives the range 5 up to 6.
    if (live_ == 0) liveBegin_ = id;
    ++live_;
    liveEnd_ = id + 1;
    const bool checked = read.checkedAt == version_ + 1;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        if (indexes_[i]->deferred()) continue;
        const bool absent = checked && (read.absent >> i & 1);
        indexes_[i]->insert(id, read.fields, preparedHash(read, this, i), absent);
    }
    ++version_;
    return id;
}

void Collection::replace(std::uint32_t id, OwnedDoc doc) {
    const DocView old = docs_[id].view();
    const DocView fresh = doc.view();
    // Old keys leave while the old bytes are in place; new keys come once the
    // new bytes are, since an index reads keys back from the documents.
    std::vector<HashIndex*> changed;
    for (auto& index : indexes_) {
        if (index->deferred()) continue;
        IndexKey a, b;
        const bool ka = index->keyOf(old, a);
        const bool kb = index->keyOf(fresh, b);
        // If both versions have a single key and the two compare equal, the index is left alone.
        // If keyOf fails for either, the entries are taken out and put back.
        bool same = ka && kb;
        for (std::size_t i = 0; same && i < a.size; ++i) same = compareValues(a.values[i], b.values[i]) == 0;
        if (same) continue;
        index->erase(id, old);
        changed.push_back(index.get());
    }
    bytes_ = bytes_ - old.len + fresh.len;
    docs_[id] = std::move(doc);
    for (HashIndex* index : changed) index->insert(id, docs_[id].view());
    ++version_;
}

// The indexes need the old bytes to find their entries, so the slot is emptied after them. It
// stays in the vector to keep other ids valid; the loops at the end pull the live range in past
// empty slots.
void Collection::erase(std::uint32_t id) {
    const DocView old = docs_[id].view();
    for (auto& index : indexes_)
        if (!index->deferred()) index->erase(id, old);
    bytes_ -= old.len;
    docs_[id] = OwnedDoc{};
    --live_;
    ++version_;
    while (liveBegin_ < liveEnd_ && !docs_[liveBegin_]) ++liveBegin_;
    while (liveEnd_ > liveBegin_ && !docs_[liveEnd_ - 1]) --liveEnd_;
}

// A one-field key is enough for the _id index at position 0, and as _id is unique the first id
// found is the answer.
std::optional<std::uint32_t> Collection::findById(const bson_value_t& id) const {
    IndexKey key;
    key.size = 1;
    key.values[0] = id;
    std::vector<IdRun> runs;
    indexes_[0]->candidateRuns(key, runs);
    return IdRunWalk{std::move(runs), 1, std::nullopt}.next();
}

const HashIndex* Collection::findIndex(std::string_view name) const {
    for (const auto& index : indexes_)
        if (index->definition().name == name) return index.get();
    return nullptr;
}

// Builds the index aside and adds it once every document is in, so a failure leaves the collection
// as it was.
Error Collection::addIndex(IndexDefinition definition) {
    auto index = std::make_unique<HashIndex>(std::move(definition), &docs_, seed_);
    // Unique indexes are built at once even during deferral, as checkUnique has to be able to ask
    // them about each insert.
    if (deferring_ && !index->definition().unique) {
        index->setDeferred(true);
        indexes_.push_back(std::move(index));
        ++version_;
        return Error::none();
    }
    for (std::uint32_t id = 0; id < docs_.size(); ++id) {
        if (!docs_[id]) continue;
        const DocView d = docs_[id].view();
        if (index->definition().unique) {
            // The index holds just the documents entered so far, so of two with the same key the
            // first goes in and the second is reported as taken.
            switch (index->clash(d, id)) {
                case HashIndex::Clash::None: break;
                case HashIndex::Clash::Multikey:
                    return makeError(ErrorCode::NotImplemented,
                                     "docstore does not support array values in unique index " + index->definition().name);
                case HashIndex::Clash::Taken:
                    return makeError(ErrorCode::DuplicateKey,
                                     "Index build failed: " + duplicateKeyMessage(*this, *index, d));
            }
        }
        index->insert(id, d);
    }
    indexes_.push_back(std::move(index));
    ++version_;
    return Error::none();
}

// Affects indexes added from now on. The order is deferIndexes, addIndex, the inserts, fill for
// each of deferredIndexes, then endDeferral; ending before the fill would leave indexes that lack
// documents but count as complete.
void Collection::deferIndexes() { deferring_ = true; }

std::vector<HashIndex*> Collection::deferredIndexes() {
    std::vector<HashIndex*> out;
    for (auto& index : indexes_)
        if (index->deferred()) out.push_back(index.get());
    return out;
}

// Enters every live document, so it is to run once per index, with no inserts between it and
// endDeferral: those would skip the still deferred index.
void Collection::fill(HashIndex& index) const {
    for (std::uint32_t id = liveBegin_; id < liveEnd_; ++id)
        if (docs_[id]) index.insert(id, docs_[id].view());
}

void Collection::endDeferral() {
    for (auto& index : indexes_) index->setDeferred(false);
    deferring_ = false;
    ++version_;
}

bool Collection::dropIndex(std::string_view name) {
    // Starts past position 0, so asking for "_id_" gives false just like an unknown name.
    for (auto it = indexes_.begin() + 1; it != indexes_.end(); ++it) {
        if ((*it)->definition().name == name) {
            indexes_.erase(it);
            ++version_;
            return true;
        }
    }
    return false;
}

std::size_t Collection::keyBudget(std::size_t filterValues) const {
    // live_ allows as many keys as a scan would read documents. filterValues lets through a long
    // list on a single field, where 5000 values make 5000 keys.
    return std::max({kMaxKeyCombinations, filterValues, live_});
}

namespace {

std::size_t valueCount(const std::vector<Filter::Equality>& equalities) {
    std::size_t n = 0;
    for (const auto& eq : equalities) n += eq.values.size();
    return n;
}

}  // namespace

// Tries equalities first, then each disjunction, then a range, and takes the first that an index
// can serve. False means that no index fits the filter.
bool Collection::planIndex(const Filter& filter, IndexPlan& out) const {
    out.lookups.clear();
    IndexLookup whole;
    const auto equalities = filter.equalities();
    if (planLookup(equalities, keyBudget(valueCount(equalities)), whole)) {
        out.lookups.push_back(std::move(whole));
        return true;
    }
    for (const auto& branches : filter.disjunctions()) {
        std::size_t values = 0;
        for (const auto& equalities : branches) values += valueCount(equalities);
        const std::size_t budget = keyBudget(values);
        std::size_t keys = 0;
        for (const auto& equalities : branches) {
            IndexLookup lookup;
            // The branches share one budget, and a branch without an index spoils the whole
            // disjunction, since its matches would take a scan anyway. The lookups gathered so far
            // are then dropped below.
            if (!planLookup(equalities, budget - keys, lookup)) break;
            keys += lookup.keys.size() / lookup.width;
            out.lookups.push_back(std::move(lookup));
        }
        if (out.lookups.size() == branches.size()) return true;
        out.lookups.clear();
    }
    IndexLookup range;
    if (planRange(filter, range)) {
        out.lookups.push_back(std::move(range));
        return true;
    }
    return false;
}

// Looks at the first field of each index and takes one bound per side. Others can be left out
// because candidates are still checked against the filter: of a > 3 and a > 5, starting at 3
// merely brings more of them.
bool Collection::planRange(const Filter& filter, IndexLookup& out) const {
    const auto bounds = filter.bounds();
    if (bounds.empty()) return false;
    // MinKey and MaxKey bounds reach across brackets; they are left to a scan.
    auto usable = [](const bson_value_t& v) {
        return v.value_type != BSON_TYPE_MINKEY && v.value_type != BSON_TYPE_MAXKEY;
    };
    for (const auto& index : indexes_) {
        const std::string& first = index->definition().fields[0].dotted;
        KeyRange r;
        for (const auto& b : bounds) {
            if (b.path->dotted != first || !usable(b.value) || !b.lower || r.low) continue;
            r.low = b.value;
            r.lowInclusive = b.inclusive;
        }
        for (const auto& b : bounds) {
            if (b.path->dotted != first || !usable(b.value) || b.lower || r.high) continue;
            // Values must lie in the bracket of both bounds; a lower bound of another bracket already says which.
            if (r.low && canonicalRank(r.low->value_type) != canonicalRank(b.value.value_type)) continue;
            r.high = b.value;
            r.highInclusive = b.inclusive;
        }
        if (!r.low && !r.high) continue;
        // A NaN bound matches NaN at most (NaN sorts below every number).
        for (const auto* bound : {&r.low, &r.high}) {
            if (!*bound || !isNaN(**bound)) continue;
            // Copied because `bound` points into `r`, which the next line overwrites.
            const bson_value_t nan = **bound;
            r = KeyRange{nan, true, nan, true};
            break;
        }
        const bool bothBounds = r.low && r.high;
        // A range with both bounds replaces one that is open at an end; otherwise the earlier
        // index stays.
        if (out.index && (!bothBounds || (out.range->low && out.range->high))) continue;  // keep the first, or the first with both
        out.index = index.get();
        out.width = index->definition().fields.size();
        out.keys.clear();
        out.range = r;
    }
    return out.index != nullptr;
}

// Picks an index whose fields all have an equality and lists the keys to look up. The hash covers
// the whole key, so an index on a and b cannot serve a filter on a alone.
bool Collection::planLookup(const std::vector<Filter::Equality>& equalities, std::size_t maxKeys,
                            IndexLookup& out) const {
    if (equalities.empty() || maxKeys == 0) return false;
    const HashIndex* best = nullptr;
    std::vector<const Filter::Equality*> bestTerms;
    std::size_t bestCombos = 0;
    for (const auto& index : indexes_) {
        std::vector<const Filter::Equality*> terms;
        std::size_t combos = 1;
        for (const FieldPath& field : index->definition().fields) {
            const Filter::Equality* term = nullptr;
            for (const auto& eq : equalities) {
                if (eq.path->dotted == field.dotted && (!term || eq.values.size() < term->values.size())) term = &eq;
            }
            if (!term) {
                combos = 0;
                break;
            }
            terms.push_back(term);
            combos *= term->values.size();
            if (combos > maxKeys) break;
        }
        if (combos == 0 || combos > maxKeys) continue;
        // Prefer a unique index, then more fields, then fewer lookups.
        const bool better = !best || (index->definition().unique && !best->definition().unique) ||
                            (index->definition().unique == best->definition().unique &&
                             (terms.size() > bestTerms.size() ||
                              (terms.size() == bestTerms.size() && combos < bestCombos)));
        // A unique index on one field thus beats a plain one on two. On a full tie the earlier
        // index stays.
        if (better) {
            best = index.get();
            bestTerms = std::move(terms);
            bestCombos = combos;
        }
    }
    if (!best) return false;
    out.index = best;
    out.width = bestTerms.size();
    out.keys.clear();
    out.keys.reserve(bestCombos * out.width);
    // Every combination of the chosen values, one key each.
    std::vector<std::size_t> pick(bestTerms.size(), 0);
    // `pick` counts like an odometer whose first wheel turns fastest: value lists 1, 2 and 7, 8
    // give the keys (1, 7), (2, 7), (1, 8), (2, 8).
    for (std::size_t n = 0; n < bestCombos; ++n) {
        for (std::size_t i = 0; i < bestTerms.size(); ++i) out.keys.push_back(bestTerms[i]->values[pick[i]]);
        for (std::size_t i = 0; i < pick.size(); ++i) {
            if (++pick[i] < bestTerms[i]->values.size()) break;
            pick[i] = 0;
        }
    }
    return true;
}

std::vector<IdRun> IndexPlan::candidateRuns() const {
    std::vector<IdRun> runs;
    for (const IndexLookup& lookup : lookups) {
        if (lookup.range) {
            lookup.index->rangeRuns(*lookup.range, runs);
            continue;
        }
        // The keys' hashes first, each slot asked for as it is known, then the
        // probes: a long $in waits for memory once rather than once a key.
        IndexKey key;
        key.size = lookup.width;
        auto keyAt = [&](std::size_t at) {
            for (std::size_t i = 0; i < lookup.width; ++i) key.values[i] = lookup.keys[at + i];
        };
        std::vector<std::uint32_t> hashes;
        hashes.reserve(lookup.keys.size() / std::max<std::size_t>(lookup.width, 1));
        for (std::size_t at = 0; at + lookup.width <= lookup.keys.size(); at += lookup.width) {
            keyAt(at);
            hashes.push_back(lookup.index->keyHash(key));
            lookup.index->prefetch(hashes.back());
        }
        for (std::size_t at = 0, k = 0; at + lookup.width <= lookup.keys.size(); at += lookup.width, ++k) {
            keyAt(at);
            lookup.index->checkedCandidateRuns(key, hashes[k], runs);  // walkMatches checks each against the filter
        }
    }
    // Every key of an index brings the same side list of multikey documents,
    // and two branches may look up the same key: each run once.
    std::vector<IdRun> unique;
    // Runs are told apart by the address of their ids; a run with null data has none to compare
    // and is kept.
    std::unordered_set<const std::uint32_t*> seen;
    for (const IdRun& r : runs)
        if (!r.data || seen.insert(r.data).second) unique.push_back(r);
    return unique;
}

void Collection::compactIfSparse() {
    const std::size_t gaps = docs_.size() - live_;
    // With 3000 slots, 1400 live ones leave 1600 gaps and compaction goes ahead; with 1600 live it
    // does not, as the 1400 gaps are fewer. A nonzero pins_ holds it off whatever the count.
    if (gaps < kCompactMinGaps || gaps <= live_ || pins_.load() != 0) return;
    std::vector<std::uint32_t> newIds(docs_.size(), 0);
    std::uint32_t next = 0;
    for (std::uint32_t id = 0; id < docs_.size(); ++id) {
        if (!docs_[id]) continue;
        newIds[id] = next;
        recordIds_[next] = recordIds_[id];
        docs_[next++] = std::move(docs_[id]);
    }
    docs_.resize(next);
    docs_.shrink_to_fit();
    recordIds_.resize(next);
    recordIds_.shrink_to_fit();
    liveBegin_ = 0;
    liveEnd_ = next;
    for (auto& index : indexes_) index->renumber(newIds);
    ++version_;
}

// Looks past _id_ for an index on `field` alone that is not deferred. The first one found decides:
// if it has no value order, the answer is null without looking further.
const HashIndex* Collection::orderedOn(std::string_view field) const {
    for (auto it = indexes_.begin() + 1; it != indexes_.end(); ++it) {
        const HashIndex& index = **it;
        const IndexDefinition& definition = index.definition();
        if (index.deferred() || definition.fields.size() != 1 || definition.fields[0].dotted != field) continue;
        return index.valueOrder() ? &index : nullptr;
    }
    return nullptr;
}

}  // namespace docstore
