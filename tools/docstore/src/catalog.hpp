// catalog: every database and collection of the server, and the one lock
// that guards them. Reads hold the lock shared (in parallel); writes hold it
// exclusively, and a waiting write goes before reads that come after it. Each change is journaled before it is applied, so what a
// client was told is stored is in the journal.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collection.hpp"
#include "error.hpp"
#include "journal.hpp"
#include "storeLock.hpp"

namespace docstore {

// {name, key, unique} as the journal keeps an index, into a definition.
Error indexDefinitionFromDoc(DocView doc, IndexDefinition& out);
BsonPtr indexDefinitionToDoc(const IndexDefinition& definition);

class Catalog {
public:
    // `journal` may be null (in-memory store); it must outlive the catalog.
    explicit Catalog(Journal* journal);

    StoreLock& mutex() { return mutex_; }
    Journal* journal() const { return journal_; }

    // --- reading: REQUIRES the lock, shared or exclusive ---
    std::shared_ptr<Collection> find(std::string_view db, std::string_view coll) const;
    std::vector<std::string> databaseNames() const;
    std::vector<std::shared_ptr<Collection>> collections(std::string_view db) const;

    // --- writing: REQUIRES the lock exclusively ---
    // NamespaceExists when it exists already.
    Error createCollection(std::string_view db, std::string_view coll, std::shared_ptr<Collection>& out);
    // The collection, created (and journaled) when missing.
    Error obtain(std::string_view db, std::string_view coll, std::shared_ptr<Collection>& out, bool& created);
    // REQUIRES: `doc` has its _id first. DuplicateKey when a unique index holds its key.
    Error insert(Collection& c, DocView doc);
    // The same for a document read beforehand (see Collection::prepare).
    Error insert(Collection& c, IncomingDoc& doc);
    Error replace(Collection& c, std::uint32_t id, DocView doc);
    // Leaves the gap in place; the caller runs c.compactIfSparse() once it
    // holds no more ids.
    Error erase(Collection& c, std::uint32_t id);
    Error createIndex(Collection& c, IndexDefinition definition);
    Error dropIndex(Collection& c, std::string_view name);
    Error dropCollection(std::string_view db, std::string_view coll);
    Error dropDatabase(std::string_view db);

    // Rebuilds the store from the journal; call once before serving.
    Error load();
    // Rewrites the journal when most of its records are dead. Takes the lock
    // itself (shared: reads go on, writes wait); call without holding it.
    void compactJournalIfWorthIt();

private:
    Error applyRecord(const JournalRecord& r);
    void fillDeferredIndexes();
    Error journal(JournalOp op, std::string_view db, std::string_view coll, DocView doc);
    std::uint64_t liveRecords() const;
    Error writeSnapshot(RecordSink& sink) const;

    using Database = std::map<std::string, std::shared_ptr<Collection>, std::less<>>;
    Journal* journal_;
    StoreLock mutex_;
    std::mutex compacting_;
    // The journal size (in records) at which compaction is next considered.
    std::atomic<std::uint64_t> checkAtRecords_{0};
    std::map<std::string, Database, std::less<>> dbs_;
};

}  // namespace docstore
