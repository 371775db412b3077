/*
 * Keeps the databases and their collections in memory and records each change in a journal, from
 * which load rebuilds them. A change is checked first, then journalled, then applied in memory, so
 * that a failed append leaves memory as it was; createIndex builds first and undoes. load replays
 * the records through applyRecord, fills the indexes that replay deferred, and may then compact
 * the journal. Compaction rewrites the journal as a snapshot of what is live. Only load and
 * compactJournalIfWorthIt lock mutex_ themselves; the other methods rely on their caller for that.
 */
#include "catalog.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <cstring>

#include "documentId.hpp"
#include "log.hpp"

namespace docstore {
namespace {

// Compaction waits until the journal holds at least this many dead records.
constexpr std::uint64_t kMinDeadRecords = 1000;

// Drop records are identified by their namespace and operation alone, but a record still carries a
// document.
BsonPtr emptyDoc() { return newBson(); }

BsonPtr uuidDoc(const Uuid& u) {
    BsonPtr d = newBson();
    bson_append_binary(d.get(), "uuid", 4, BSON_SUBTYPE_UUID, u.data(), 16);
    return d;
}

// A rewritten journal's collection record also keeps the record id its next
// insertion gets, which the documents' own ids may not show (the newest may
// be gone).
BsonPtr collectionDoc(const Collection& c) {
    // applyRecord reads both fields back by these names, so the two places must change together.
    BsonPtr d = uuidDoc(c.uuid());
    bson_append_int64(d.get(), "nextRecordId", 12, c.nextRecordId());
    return d;
}

BsonPtr idDoc(DocView doc) {
    BsonPtr d = newBson();
    bson_value_t id;
    // A document without an _id gives an empty result here, which applyRecord would refuse as a
    // record without _id.
    if (idOf(doc, id)) bson_append_value(d.get(), "_id", 3, &id);
    return d;
}

Error outOfMemory() { return makeError(ErrorCode::InternalError, "out of memory"); }

}  // namespace

// Used on replay as the inverse of indexDefinitionToDoc. Unknown fields are skipped, and so are a
// name or key of the wrong type, which then fail the test at the end. out is reset first and may
// be partly filled when an error comes back.
Error indexDefinitionFromDoc(DocView doc, IndexDefinition& out) {
    out = IndexDefinition{};
    bson_iter_t it;
    if (!iterInit(&it, doc)) return makeError(ErrorCode::InvalidBSON, "bad index definition");
    bool haveKey = false;
    while (bson_iter_next(&it)) {
        const std::string_view k = iterKey(&it);
        if (k == "name" && BSON_ITER_HOLDS_UTF8(&it)) {
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            out.name.assign(s, len);
        } else if (k == "key" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
            const bson_value_t v = *bson_iter_value(&it);
            // v only points into doc, so the pattern is copied to let the definition outlive the
            // record it came from.
            out.keyPattern = OwnedDoc::copyOf(viewOf(v));
            bson_iter_t f;
            iterInit(&f, viewOf(v));
            while (bson_iter_next(&f)) out.fields.push_back(makeFieldPath(iterKey(&f)));
            haveKey = true;
        } else if (k == "unique") {
            out.unique = isTruthy(&it);
        }
    }
    // An empty key pattern is refused here as well, since it leaves no fields.
    if (!haveKey || out.name.empty() || out.fields.empty() || out.fields.size() > kMaxIndexFields)
        return makeError(ErrorCode::CannotCreateIndex, "bad index definition");
    return Error::none();
}

BsonPtr indexDefinitionToDoc(const IndexDefinition& definition) {
    BsonPtr d = newBson();
    bson_append_utf8(d.get(), "name", 4, definition.name.data(), static_cast<int>(definition.name.size()));
    bson_t key;
    // key is a read-only view over the definition's own bytes, so it needs no bson_destroy; the
    // append copies it into d.
    initStatic(&key, definition.keyPattern.view());
    bson_append_document(d.get(), "key", 3, &key);
    if (definition.unique) bson_append_bool(d.get(), "unique", 6, true);
    return d;
}

Catalog::Catalog(Journal* journal) : journal_(journal) {}

// Returns null when either level is missing and does not create entries. The shared pointer keeps
// a collection alive for its holder after a drop, and the dropped flag tells that holder about it.
std::shared_ptr<Collection> Catalog::find(std::string_view db, std::string_view coll) const {
    auto d = dbs_.find(db);
    if (d == dbs_.end()) return nullptr;
    auto c = d->second.find(coll);
    return c == d->second.end() ? nullptr : c->second;
}

std::vector<std::string> Catalog::databaseNames() const {
    std::vector<std::string> names;
    for (const auto& [name, db] : dbs_) names.push_back(name);
    return names;
}

std::vector<std::shared_ptr<Collection>> Catalog::collections(std::string_view db) const {
    std::vector<std::shared_ptr<Collection>> out;
    auto d = dbs_.find(db);
    if (d == dbs_.end()) return out;
    for (const auto& [name, c] : d->second) out.push_back(c);
    return out;
}

Error Catalog::journal(JournalOp op, std::string_view db, std::string_view coll, DocView doc) {
    // Without a journal the catalog lives in memory alone, and each change counts as recorded.
    if (!journal_) return Error::none();
    return journal_->append(JournalRecord{op, db, coll, doc});
}

Error Catalog::createCollection(std::string_view db, std::string_view coll, std::shared_ptr<Collection>& out) {
    if (find(db, coll))
        return makeError(ErrorCode::NamespaceExists,
                         "Collection already exists. NS: " + std::string{db} + "." + std::string{coll});
    const Uuid uuid = newUuid();
    const BsonPtr doc = uuidDoc(uuid);
    // The uuid goes into the record so that replay gives the collection the same identity.
    if (Error e = journal(JournalOp::CreateCollection, db, coll, viewOf(doc.get())); !e.ok()) return e;
    out = std::make_shared<Collection>(std::string{db}, std::string{coll}, uuid);
    // The database entry comes into being with its first collection, and dropCollection removes it
    // with the last, so there is no separate step to create a database.
    dbs_[std::string{db}][std::string{coll}] = out;
    return Error::none();
}

Error Catalog::obtain(std::string_view db, std::string_view coll, std::shared_ptr<Collection>& out, bool& created) {
    created = false;
    out = find(db, coll);
    if (out) return Error::none();
    // Set before the attempt, so created means something only when the returned error is ok.
    created = true;
    return createCollection(db, coll, out);
}

Error Catalog::insert(Collection& c, DocView doc) {
    IncomingDoc incoming{doc};
    return insert(c, incoming);
}

// The checks and the copy, which can fail, come before the append, and nothing after the append
// returns an error. A record is therefore not left behind for an insertion that was refused. The
// same incoming is passed to checkUnique and on to the collection's insert.
Error Catalog::insert(Collection& c, IncomingDoc& incoming) {
    const DocView doc = incoming.fields.doc();
    if (Error e = c.checkUnique(incoming); !e.ok()) return e;
    OwnedDoc owned = OwnedDoc::copyOf(doc);
    if (!owned) return outOfMemory();
    if (Error e = journal(JournalOp::Insert, c.db(), c.name(), doc); !e.ok()) return e;
    c.insert(std::move(owned), std::nullopt, incoming);
    return Error::none();
}

// The record holds the whole new document, and replay finds the one to replace by the _id in it.
// The new document must therefore keep the _id of the one at id.
Error Catalog::replace(Collection& c, std::uint32_t id, DocView doc) {
    if (Error e = c.checkUnique(doc, id); !e.ok()) return e;
    OwnedDoc owned = OwnedDoc::copyOf(doc);
    if (!owned) return outOfMemory();
    if (Error e = journal(JournalOp::Replace, c.db(), c.name(), doc); !e.ok()) return e;
    c.replace(id, std::move(owned));
    return Error::none();
}

Error Catalog::erase(Collection& c, std::uint32_t id) {
    // Built before the erase, while the document can still be read; replay needs only the _id to
    // find it.
    const BsonPtr key = idDoc(c.doc(id));
    if (Error e = journal(JournalOp::Delete, c.db(), c.name(), viewOf(key.get())); !e.ok()) return e;
    c.erase(id);
    return Error::none();
}

Error Catalog::createIndex(Collection& c, IndexDefinition definition) {
    // The record and the name are taken first because definition is moved away below.
    const BsonPtr doc = indexDefinitionToDoc(definition);
    const std::string name = definition.name;
    // Built first: a unique index over duplicates fails without a journal record.
    if (Error e = c.addIndex(std::move(definition)); !e.ok()) return e;
    if (Error e = journal(JournalOp::CreateIndex, c.db(), c.name(), viewOf(doc.get())); !e.ok()) {
        // Takes the built index out again, so that memory does not keep an index which replay
        // would not bring back.
        c.dropIndex(name);
        return e;
    }
    return Error::none();
}

// Call this for an index that exists: applyRecord answers a drop record for an unknown index with
// an error.
Error Catalog::dropIndex(Collection& c, std::string_view name) {
    BsonPtr doc = newBson();
    bson_append_utf8(doc.get(), "name", 4, name.data(), static_cast<int>(name.size()));
    if (Error e = journal(JournalOp::DropIndex, c.db(), c.name(), viewOf(doc.get())); !e.ok()) return e;
    c.dropIndex(name);
    return Error::none();
}

Error Catalog::dropCollection(std::string_view db, std::string_view coll) {
    auto d = dbs_.find(db);
    // Dropping what is not there succeeds without a record, which matters because replay reports
    // an error for a drop of an unknown collection.
    if (d == dbs_.end()) return Error::none();
    auto c = d->second.find(coll);
    if (c == d->second.end()) return Error::none();
    const BsonPtr doc = emptyDoc();
    if (Error e = journal(JournalOp::DropCollection, db, coll, viewOf(doc.get())); !e.ok()) return e;
    // Operations that still hold the shared pointer can see from this flag that the collection has
    // left the catalog.
    c->second->dropped = true;
    d->second.erase(c);
    if (d->second.empty()) dbs_.erase(d);
    return Error::none();
}

Error Catalog::dropDatabase(std::string_view db) {
    auto d = dbs_.find(db);
    if (d == dbs_.end()) return Error::none();
    const BsonPtr doc = emptyDoc();
    // The collection name is empty because the record covers the whole database; one record stands
    // for all its collections.
    if (Error e = journal(JournalOp::DropDatabase, db, "", viewOf(doc.get())); !e.ok()) return e;
    for (auto& [name, c] : d->second) c->dropped = true;
    dbs_.erase(d);
    return Error::none();
}

// Applies one journal record to memory without journalling it again. The first switch handles
// operations on whole collections and databases, which must work before or without a lookup; the
// second handles those that need an existing collection. A record that does not fit the state
// built so far gives an error instead of being skipped.
Error Catalog::applyRecord(const JournalRecord& r) {
    auto missing = [&] {
        return makeError(ErrorCode::InternalError, "no collection " + std::string{r.db} + "." + std::string{r.coll});
    };
    switch (r.op) {
        case JournalOp::CreateCollection: {
            if (find(r.db, r.coll)) return makeError(ErrorCode::InternalError, "collection created twice");
            bson_iter_t it;
            Uuid uuid{};
            if (iterInit(&it, r.doc) && findKey(&it, "uuid") && BSON_ITER_HOLDS_BINARY(&it)) {
                bson_subtype_t st;
                std::uint32_t len = 0;
                const std::uint8_t* data = nullptr;
                bson_iter_binary(&it, &st, &len, &data);
                if (len == 16) std::memcpy(uuid.data(), data, 16);
            }
            auto c = std::make_shared<Collection>(std::string{r.db}, std::string{r.coll}, uuid);
            // Indexes are not kept up record by record during replay; fillDeferredIndexes fills
            // them once all records are in.
            c->deferIndexes();
            // The iterator starts afresh because findKey only moves forward and has already gone
            // past fields. Only a rewritten journal has this field, so its absence is normal.
            if (iterInit(&it, r.doc) && findKey(&it, "nextRecordId") && BSON_ITER_HOLDS_INT64(&it))
                c->raiseNextRecordId(bson_iter_int64(&it));
            dbs_[std::string{r.db}][std::string{r.coll}] = std::move(c);
            return Error::none();
        }
        case JournalOp::DropCollection: {
            if (!find(r.db, r.coll)) return missing();
            auto d = dbs_.find(r.db);
            d->second.erase(d->second.find(r.coll));
            // Leaves no empty database behind, as in dropCollection.
            if (d->second.empty()) dbs_.erase(d);
            return Error::none();
        }
        case JournalOp::DropDatabase: {
            auto d = dbs_.find(r.db);
            if (d != dbs_.end()) dbs_.erase(d);
            return Error::none();
        }
        default: break;
    }
    const auto c = find(r.db, r.coll);
    if (!c) return missing();
    switch (r.op) {
        case JournalOp::CreateIndex: {
            IndexDefinition definition;
            if (Error e = indexDefinitionFromDoc(r.doc, definition); !e.ok()) return e;
            return c->addIndex(std::move(definition));
        }
        case JournalOp::DropIndex: {
            bson_iter_t it;
            if (!iterInit(&it, r.doc) || !findKey(&it, "name") || !BSON_ITER_HOLDS_UTF8(&it))
                return makeError(ErrorCode::InternalError, "bad index drop record");
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            if (!c->dropIndex(std::string_view{s, len})) return makeError(ErrorCode::InternalError, "no such index");
            return Error::none();
        }
        case JournalOp::Insert:
        case JournalOp::InsertAt: {
            // InsertAt records come from writeSnapshot and carry their record id, so the
            // collection is asked first whether it can still take that id. Plain Insert records
            // carry none and pass nullopt below, as the original insertion did.
            if (r.op == JournalOp::InsertAt && !c->canTakeRecordId(r.recordId))
                return makeError(ErrorCode::InternalError,
                                 "record id " + std::to_string(r.recordId) + " out of order");
            IncomingDoc incoming{r.doc};
            if (Error e = c->checkUnique(incoming); !e.ok()) return e;
            OwnedDoc owned = OwnedDoc::copyOf(r.doc);
            if (!owned) return outOfMemory();
            const auto recordId = r.op == JournalOp::InsertAt ? std::optional<std::int64_t>{r.recordId} : std::nullopt;
            c->insert(std::move(owned), recordId, incoming);
            return Error::none();
        }
        case JournalOp::Replace:
        case JournalOp::Delete: {
            bson_value_t id;
            // A Delete record holds only the _id and a Replace record the whole new document, so
            // one lookup serves both.
            if (!idOf(r.doc, id)) return makeError(ErrorCode::InternalError, "record without _id");
            const auto at = c->findById(id);
            if (!at) return makeError(ErrorCode::InternalError, "no document with _id " + valueToJson(id));
            if (r.op == JournalOp::Delete) {
                c->erase(*at);
                c->compactIfSparse();
                return Error::none();
            }
            // at is passed along as in Catalog::replace, so that replay makes the same check as
            // the live path.
            if (Error e = c->checkUnique(r.doc, *at); !e.ok()) return e;
            OwnedDoc owned = OwnedDoc::copyOf(r.doc);
            if (!owned) return outOfMemory();
            c->replace(*at, std::move(owned));
            return Error::none();
        }
        default: return makeError(ErrorCode::InternalError, "unknown record");
    }
}

// Fills every index a replay deferred, the largest collections' first, on
// as many threads as there are indexes to fill and cores to spare (at most 8).
void Catalog::fillDeferredIndexes() {
    std::vector<std::pair<Collection*, HashIndex*>> work;
    for (auto& [dbName, db] : dbs_)
        for (auto& [name, c] : db)
            for (HashIndex* index : c->deferredIndexes()) work.emplace_back(c.get(), index);
    // Long jobs start first, so that a large collection is not left for one thread at the end
    // while the others sit idle.
    std::stable_sort(work.begin(), work.end(),
                     [](const auto& a, const auto& b) { return a.first->count() > b.first->count(); });
    std::atomic<std::size_t> next{0};
    auto fillSome = [&] {
        // fetch_add returns the old value, so each entry of work goes to exactly one thread. Two
        // indexes of the same collection may be filled at the same time, so fill must not change
        // state that they share.
        for (std::size_t i; (i = next.fetch_add(1)) < work.size();) work[i].first->fill(*work[i].second);
    };
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min({work.size(), cores, std::size_t{8}});
    std::vector<std::thread> threads;
    // Counts from 1 because this thread works too: three indexes on sixteen cores make helpers 3
    // and start two threads. With no work none is started.
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            threads.emplace_back(fillSome);
        } catch (const std::system_error&) {
            break;  // no thread to give: the ones there (this one at least) do it all
        }
    }
    fillSome();
    // The threads use work and next by reference, and deferral may end only when the fills are
    // finished, so all are joined first.
    for (auto& t : threads) t.join();
    for (auto& [dbName, db] : dbs_)
        for (auto& [name, c] : db) c->endDeferral();
}

Error Catalog::load() {
    if (!journal_) return Error::none();
    // Held exclusively through replay and the index fills, so nobody sees collections whose
    // indexes are incomplete.
    std::unique_lock lock{mutex_};
    if (Error e = journal_->replay([this](const JournalRecord& r) { return applyRecord(r); }); !e.ok()) return e;
    fillDeferredIndexes();
    // compactJournalIfWorthIt takes mutex_ itself, which would block or be undefined while this
    // thread still held it.
    lock.unlock();
    compactJournalIfWorthIt();
    return Error::none();
}

// Counts the records writeSnapshot would write: one per collection, one per document and one per
// index after the first. A collection with 10 documents and 3 indexes counts 1 + 10 + 2 = 13. The
// subtraction needs at least one index in each collection.
std::uint64_t Catalog::liveRecords() const {
    std::uint64_t n = 0;
    for (const auto& [dbName, db] : dbs_)
        for (const auto& [name, c] : db) n += 1 + c->count() + (c->indexes().size() - 1);
    return n;
}

// The order matters to applyRecord: a collection must exist before its indexes and documents can
// be added. Both loops must stay in step with liveRecords, which decides when a rewrite pays off.
Error Catalog::writeSnapshot(RecordSink& sink) const {
    for (const auto& [dbName, db] : dbs_) {
        for (const auto& [name, c] : db) {
            const BsonPtr created = collectionDoc(*c);
            if (Error e = sink.add({JournalOp::CreateCollection, dbName, name, viewOf(created.get())}); !e.ok())
                return e;
            // Starts at 1 because index 0 gets no record of its own.
            for (std::size_t i = 1; i < c->indexes().size(); ++i) {
                const BsonPtr definition = indexDefinitionToDoc(c->indexes()[i]->definition());
                if (Error e = sink.add({JournalOp::CreateIndex, dbName, name, viewOf(definition.get())}); !e.ok()) return e;
            }
            for (std::uint32_t id = 0; id < c->slotCount(); ++id) {
                // Erased documents leave slots that are no longer live; they are passed over.
                if (!c->live(id)) continue;
                if (Error e = sink.add({JournalOp::InsertAt, dbName, name, c->doc(id), c->recordId(id)}); !e.ok())
                    return e;
            }
        }
    }
    return Error::none();
}

void Catalog::compactJournalIfWorthIt() {
    // This cheap test comes before any lock, so it can run often. Callers must not hold mutex_,
    // which is taken further down.
    if (!journal_ || journal_->records() < checkAtRecords_.load()) return;
    // One compaction runs at a time, and a second caller leaves at once instead of waiting for it.
    std::unique_lock busy{compacting_, std::try_to_lock};
    if (!busy.owns_lock()) return;
    // A shared lock lets readers go on while it keeps out anyone who takes mutex_ exclusively to
    // make changes.
    std::shared_lock lock{mutex_};
    const std::uint64_t live = liveRecords();
    const std::uint64_t total = journal_->records();
    // Guards the unsigned subtraction in case total is the smaller number.
    const std::uint64_t dead = total > live ? total - live : 0;
    // Both conditions must hold before a rewrite: with 5000 live of 9000 records, 4000 are dead,
    // which is over 1000 but not more than the live ones. The next look then comes at 2 * 5000 +
    // 1000 = 11000 records.
    if (dead < kMinDeadRecords || dead <= live) {
        // Dead records can outnumber live ones no sooner than this.
        checkAtRecords_ = 2 * live + kMinDeadRecords;
        return;
    }
    const std::uint64_t before = journal_->fileBytes();
    if (Error e = journal_->rewrite([this](RecordSink& sink) { return writeSnapshot(sink); }); !e.ok()) {
        logLine("journal compaction failed, keeping the old journal: " + e.message);
        // With 4000 records and 1500 live, the next attempt waits until 5500.
        checkAtRecords_ = total + std::max(live, kMinDeadRecords);  // not again at every write
        return;
    }
    // records() now gives the size of the rewritten journal, so the threshold starts from that:
    // 1500 records put the next look at 4000.
    checkAtRecords_ = 2 * journal_->records() + kMinDeadRecords;
    logLine("journal compacted: " + std::to_string(total) + " records (" + std::to_string(before) + " bytes) to " +
            std::to_string(journal_->records()) + " (" + std::to_string(journal_->fileBytes()) + " bytes)");
}

}  // namespace docstore
