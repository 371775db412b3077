/*
 * Runs document reads and writes against MongoDB through one shared libmongoc client pool. connect
 * sets up the driver, fills in missing timeouts, builds the pool and hands out a store only after
 * a ping succeeds. An operation then borrows a client, opens a collection or builds a command,
 * encodes its filter and options as BSON, and turns a driver failure into an Error value. Reads
 * through a cursor end in readCursor, which passes documents one by one to the caller's visit and
 * stops at its first error. Locals are declared so that cursors, bulk operations and collections
 * die before their client goes back to the pool.
 */
#include "store/mongoStore.hpp"

#include <algorithm>
#include <memory>

namespace chainflow {

namespace {

// Sorts a driver failure by its domain: trouble in server selection or on the stream means the
// server could not be talked to, while the rest, a duplicate key or a refused command among them,
// becomes BadReply.
Error clientError(const bson_error_t& error) {
    const ErrorKind kind = error.domain == MONGOC_ERROR_SERVER_SELECTION || error.domain == MONGOC_ERROR_STREAM
                               ? ErrorKind::Unreachable
                               : ErrorKind::BadReply;
    return Error::make(kind, error.message);
}

// A client borrowed from the pool for one operation; given back on every path.
class PooledClient {
public:
    // By default the pop waits while the pool has handed out as many clients as it may, so asking
    // for a second client while holding one (a visit that calls the store again does this) can
    // block.
    explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
    // A copy would push the same client back twice.
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

// libmongoc objects must be released through their own destroy functions; with these deleters a
// unique_ptr does so on early returns too.
struct CollectionDeleter {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
    void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

struct BulkDeleter {
    void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};

struct UriDeleter {
    void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

// Visits every document of `cursor`, which it then destroys.
Error readCursor(mongoc_cursor_t* raw, const DocumentStore::Visit& visit) {
    // Owned before the first read, so the cursor is destroyed also when a visit ends the loop
    // early.
    std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(raw);
    const bson_t* doc = nullptr;
    // `doc` points at memory of the cursor and holds only until the next step, so a visit must
    // copy what it wants to keep.
    while (mongoc_cursor_next(cursor.get(), &doc))
        if (Error e = visit(DocumentStore::Found{doc}); !e.ok()) return e;
    // The loop ends the same way after the last document and on a failure; only this check tells a
    // complete read from one cut short. A query the server refused shows up here too, after no
    // visits.
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return clientError(error);
    return {};
}

// The temporary std::string supplies the terminating null that a string_view does not promise, and
// lives until the call returns. The handle works through `client`, so it must be destroyed before
// the client is given back.
CollectionPtr open(const PooledClient& client, const std::string& database, std::string_view collection) {
    return CollectionPtr(mongoc_client_get_collection(client.get(), database.c_str(), std::string(collection).c_str()));
}

// libmongoc's own log lines would reach standard error; every failure that
// matters comes back as an error value instead.
void dropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

enum class IndexKind { Ordinary, Unique };

// Sends a createIndexes command with one index in its array. The nested documents are written in
// place inside their parents, so each has to be closed, innermost first, before its parent takes
// another field. Asking again for an index that exists with the same definition succeeds.
Error makeIndex(mongoc_client_pool_t* pool, const std::string& database, std::string_view collection,
                const std::vector<std::string>& keys, IndexKind kind) {
    PooledClient client(pool);
    BsonDoc command, reply;
    std::string name;
    const std::string collectionName(collection);
    BSON_APPEND_UTF8(command.get(), "createIndexes", collectionName.c_str());
    bson_t indexes, index, keyDoc;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keyDoc);
    // Every key is ascending, and their order is the order of the compound index. Keys "a" and "b"
    // give the key document {a: 1, b: 1} and the name "a_1", then "a_1_b_1".
    for (const std::string& key : keys) {
        bson_append_int32(&keyDoc, key.c_str(), static_cast<int>(key.size()), 1);
        name += (name.empty() ? "" : "_") + key + "_1";
    }
    bson_append_document_end(&index, &keyDoc);
    BSON_APPEND_UTF8(&index, "name", name.c_str());
    if (kind == IndexKind::Unique) BSON_APPEND_BOOL(&index, "unique", true);
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(command.get(), &indexes);
    bson_error_t error;
    if (!mongoc_client_write_command_with_opts(client.get(), database.c_str(), command.get(), nullptr, reply.get(),
                                               &error))
        return clientError(error);
    return {};
}

}  // namespace

Result<std::unique_ptr<MongoStore>> MongoStore::connect(const std::string& uriText, const std::string& database) {
    using Connected = Result<std::unique_ptr<MongoStore>>;
    // Set before mongoc_init, so that messages from the driver's start are dropped as well.
    mongoc_log_set_handler(dropDriverLog, nullptr);
    mongoc_init();
    bson_error_t error;
    std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
    if (!uri) return Connected::failure(Error::make(ErrorKind::BadInput, error.message));
    // Settings the address already names stay as given.
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerWaitMs);
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kServerWaitMs);
    // Longer than the two waits above (60 s against 10 s), as a server can stay silent on the
    // socket while it works on a query.
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kOperationWaitMs);
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_APPNAME))
        mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_APPNAME, "chainflow");
    // The argument wins over the address: with "" and an address that names "main" the result is
    // "main", and with neither it is "test". `named` belongs to `uri` and may be null, hence both
    // tests before it is copied.
    const char* named = mongoc_uri_get_database(uri.get());
    std::string chosen = !database.empty() ? database : named && *named ? named : "test";

    // Creating the pool contacts no server, so a failure here concerns the settings and counts as
    // bad input.
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (!pool) return Connected::failure(Error::make(ErrorKind::BadInput, error.message));
    // Must come before the first client is popped. Version 2 gives errors sent by the server a
    // domain of their own, which keeps them apart from the domains clientError looks for.
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    // The store owns the pool from here on, so a failed ping destroys it on return.
    std::unique_ptr<MongoStore> store(new MongoStore(pool, std::move(chosen)));

    // Declared after `store`, so it is destroyed first and the client is back before a failing
    // return destroys the pool.
    PooledClient client(pool);
    BsonDoc ping;
    BSON_APPEND_INT32(ping.get(), "ping", 1);
    if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &error))
        return Connected::failure(clientError(error));
    return Connected::success(std::move(store));
}

// Every borrowed client must be back by now: no operation may still run on another thread.
MongoStore::~MongoStore() { mongoc_client_pool_destroy(pool_); }

// Splits `values` into consecutive pieces and runs the queries one after another on one client. An
// empty list sends no query and succeeds. A document whose value is listed twice is visited once
// if both fall in one piece, but once per piece if they fall in two. When a piece fails, the
// visits of earlier pieces have already happened.
Error MongoStore::readIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                         RecordIds recordIds, const Visit& visit) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    // 25,000 values make three queries: 0 to 9,999, 10,000 to 19,999 and 20,000 to 24,999.
    for (std::size_t from = 0; from < values.size(); from += kInValuesPerQuery) {
        const std::size_t to = std::min(values.size(), from + kInValuesPerQuery);
        BsonDoc q, opts;
        BSON_APPEND_INT32(opts.get(), "batchSize", kReadBatchDocuments);
        if (recordIds == RecordIds::Shown) BSON_APPEND_BOOL(opts.get(), "showRecordId", true);
        bson_t test, list;
        // The length is passed along because `key` need not be null-terminated.
        bson_append_document_begin(q.get(), key.data(), static_cast<int>(key.size()), &test);
        BSON_APPEND_ARRAY_BEGIN(&test, "$in", &list);
        // Room for the ten digits of the largest 32-bit index and its terminating null. Small
        // indexes come from a table of the library instead, so the text must be read through
        // `indexKey`, not from this buffer.
        char indexText[16];
        // BSON arrays are documents keyed "0", "1" and so on, so the numbering restarts in each
        // piece: value 10,000 is element "0" of the second query.
        for (std::size_t i = from; i < to; ++i) {
            const char* indexKey = nullptr;
            const std::size_t keyLength =
                bson_uint32_to_string(static_cast<std::uint32_t>(i - from), &indexKey, indexText, sizeof indexText);
            bson_append_utf8(&list, indexKey, static_cast<int>(keyLength), values[i].data(),
                             static_cast<int>(values[i].size()));
        }
        bson_append_array_end(&test, &list);
        bson_append_document_end(q.get(), &test);
        if (Error e = readCursor(mongoc_collection_find_with_opts(coll.get(), q.get(), opts.get(), nullptr), visit);
            !e.ok())
            return e;
    }
    return {};
}

Error MongoStore::findIn(std::string_view collection, std::string_view key,
                         const std::vector<std::string_view>& values, const Visit& visit) const {
    return readIn(collection, key, values, RecordIds::Left, visit);
}

Error MongoStore::findInWithRecordIds(std::string_view collection, std::string_view key,
                                      const std::vector<std::string_view>& values, const VisitRecord& visit) const {
    // The lambda captures by reference, which is sound because readIn makes all its visits before
    // it returns.
    return readIn(collection, key, values, RecordIds::Shown, [&](Found found) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, found.doc, "$recordId") || !BSON_ITER_HOLDS_INT64(&it))
            return Error::make(ErrorKind::BadReply, "a document of " + std::string(collection) +
                                                        " came without the record id (\"$recordId\") it was asked with");
        return visit(found, bson_iter_int64(&it));
    });
}

Error MongoStore::find(std::string_view collection, const Filter& filter, const FindOptions& options,
                       const Visit& visit) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    BsonDoc opts;
    // With a limit the batch size is left to the server; without one, replies are capped at
    // kReadBatchDocuments.
    if (!options.limit) BSON_APPEND_INT32(opts.get(), "batchSize", kReadBatchDocuments);
    // For a limit of 1, singleBatch makes the server close its cursor with the first reply, so
    // nothing is left open there.
    if (options.limit) {
        BSON_APPEND_INT64(opts.get(), "limit", *options.limit);
        if (*options.limit == 1) BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    }
    if (options.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", options.skip);
    // An equality on one indexed key comes in natural order without asking; a
    // set membership would come in index order, so natural order is asked for.
    if (!options.ascendingKey.empty()) {
        // A sort key takes precedence: `options.order` is not looked at when one is given.
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        bson_append_int32(&sort, options.ascendingKey.data(), static_cast<int>(options.ascendingKey.size()), 1);
        bson_append_document_end(opts.get(), &sort);
    } else if (options.order == Order::ReverseNatural || filter.hasMembers()) {
        // ReverseNatural gives -1, with or without members in the filter; a filter with members in
        // any other order gives 1.
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        BSON_APPEND_INT32(&sort, "$natural", options.order == Order::ReverseNatural ? -1 : 1);
        bson_append_document_end(opts.get(), &sort);
    }
    BsonDoc q;
    appendFilter(filter, q.get());
    return readCursor(mongoc_collection_find_with_opts(coll.get(), q.get(), opts.get(), nullptr), visit);
}

// Reads at most `range.limit` documents in key order, in the direction the range asks for.
Error MongoStore::findRange(std::string_view collection, const KeyRange& range, const Visit& visit) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    BsonDoc q, opts;
    appendRangeFilter(range, q.get());
    const char* key = range.key.data();
    const int keyLength = static_cast<int>(range.key.size());
    bson_t sort, hint;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    bson_append_int32(&sort, key, keyLength, range.direction == KeyRange::Direction::Ascending ? 1 : -1);
    bson_append_document_end(opts.get(), &sort);
    // The hint stays {key: 1} for a descending range too, since the server can walk a single-key
    // index backwards.
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "hint", &hint);
    bson_append_int32(&hint, key, keyLength, 1);
    bson_append_document_end(opts.get(), &hint);
    BSON_APPEND_INT64(opts.get(), "limit", range.limit);
    return readCursor(mongoc_collection_find_with_opts(coll.get(), q.get(), opts.get(), nullptr), visit);
}

// Sent without a query, so the server answers from the collection's metadata; a collection that
// does not exist counts 0.
Result<std::int64_t> MongoStore::count(std::string_view collection) const {
    PooledClient client(pool_);
    BsonDoc command, reply;
    const std::string name(collection);
    BSON_APPEND_UTF8(command.get(), "count", name.c_str());
    bson_error_t error;
    if (!mongoc_client_read_command_with_opts(client.get(), database_.c_str(), command.get(), nullptr, nullptr,
                                              reply.get(), &error))
        return Result<std::int64_t>::failure(clientError(error));
    bson_iter_t it;
    // The server may send "n" as a 32-bit, 64-bit or floating-point number, so any numeric type is
    // accepted and converted.
    if (!bson_iter_init_find(&it, reply.get(), "n") || !BSON_ITER_HOLDS_NUMBER(&it))
        return Result<std::int64_t>::failure(Error::make(ErrorKind::BadReply, "count: the answer has no number \"n\""));
    return Result<std::int64_t>::success(bson_iter_as_int64(&it));
}

// A document that breaks a unique index comes back as BadReply through clientError.
Error MongoStore::insert(std::string_view collection, const bson_t* doc) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    bson_error_t error;
    if (!mongoc_collection_insert_one(coll.get(), doc, nullptr, nullptr, &error)) return clientError(error);
    return {};
}

// Replaces at most one document and inserts none: no match gives notFound. WalkState::write builds
// its compare-and-set on this by putting the expected version in the filter.
Error MongoStore::replace(std::string_view collection, const Filter& filter, const bson_t* doc) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    bson_error_t error;
    BsonDoc reply;
    BsonDoc q;
    appendFilter(filter, q.get());
    if (!mongoc_collection_replace_one(coll.get(), q.get(), doc, nullptr, reply.get(), &error))
        return clientError(error);
    bson_iter_t it;
    // The matched count is tested, not the modified one, because replacing a document with
    // identical content matches 1 and modifies 0. A reply without the count passes as a success.
    if (bson_iter_init_find(&it, reply.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it) &&
        bson_iter_as_int64(&it) == 0)
        return Error::notFound();
    return {};
}

// Adds `by` on the server in one atomic step, so concurrent increments do not overwrite each
// other. When nothing matches, the upsert creates a document from the filter's equalities with
// `key` set to `by`. A step of 5 goes as 32-bit, one of 3,000,000,000 as 64-bit.
Error MongoStore::upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                                  std::int64_t by) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    BsonDoc update, opts;
    bson_t inc;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
    // A 32-bit step keeps a 32-bit counter 32-bit: the server widens it only on overflow.
    if (by >= INT32_MIN && by <= INT32_MAX)
        bson_append_int32(&inc, key.data(), static_cast<int>(key.size()), static_cast<std::int32_t>(by));
    else
        bson_append_int64(&inc, key.data(), static_cast<int>(key.size()), by);
    bson_append_document_end(update.get(), &inc);
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t error;
    BsonDoc q;
    appendFilter(filter, q.get());
    if (!mongoc_collection_update_one(coll.get(), q.get(), update.get(), opts.get(), nullptr, &error))
        return clientError(error);
    return {};
}

Error MongoStore::createIndex(std::string_view collection, const std::vector<std::string>& keys) const {
    return makeIndex(pool_, database_, collection, keys, IndexKind::Ordinary);
}

Error MongoStore::createUniqueIndex(std::string_view collection, const std::vector<std::string>& keys) const {
    return makeIndex(pool_, database_, collection, keys, IndexKind::Unique);
}

// Deletes every match and returns how many there were; no match is a success with 0.
Result<std::int64_t> MongoStore::remove(std::string_view collection, const Filter& filter) const {
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    bson_error_t error;
    BsonDoc reply;
    BsonDoc q;
    appendFilter(filter, q.get());
    if (!mongoc_collection_delete_many(coll.get(), q.get(), nullptr, reply.get(), &error))
        return Result<std::int64_t>::failure(clientError(error));
    bson_iter_t it;
    std::int64_t deleted = 0;
    if (bson_iter_init_find(&it, reply.get(), "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it))
        deleted = bson_iter_as_int64(&it);
    return Result<std::int64_t>::success(deleted);
}

// The write is ordered: it stops at the first document that fails, and those before it stay
// stored.
Error MongoStore::insertMany(std::string_view collection, const std::vector<Found>& docs) const {
    // The driver refuses an insert of no documents, so an empty list ends here as a success.
    if (docs.empty()) return {};
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    bson_error_t error;
    // Holds only pointers; the documents remain the caller's and must live until the insert
    // returns. bson_malloc aborts the process rather than return null.
    const bson_t** list = static_cast<const bson_t**>(bson_malloc(docs.size() * sizeof *list));
    for (std::size_t i = 0; i < docs.size(); ++i) list[i] = docs[i].doc;
    // The documents are the chain store's own, valid by construction.
    BsonDoc opts;
    BSON_APPEND_BOOL(opts.get(), "validate", false);
    const bool inserted = mongoc_collection_insert_many(coll.get(), list, docs.size(), opts.get(), nullptr, &error);
    // Freed before the outcome is looked at, so success and failure both release it.
    bson_free(list);
    if (!inserted) return clientError(error);
    return {};
}

// Collects all statements first and sends them at the end, so one the driver refuses while they
// are added returns BadInput with nothing written. Once sent, they run in order up to the first
// failure, and the earlier ones stay applied.
Error MongoStore::updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const {
    // Executing an empty bulk operation is an error in libmongoc.
    if (statements.empty()) return {};
    PooledClient client(pool_);
    CollectionPtr coll = open(client, database_, collection);
    std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter> bulk(
        mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr));
    bson_error_t error;
    BsonDoc upsert;
    BSON_APPEND_BOOL(upsert.get(), "upsert", true);
    for (const SetStatement& statement : statements) {
        // These may die with each round because the bulk operation keeps its own copy.
        BsonDoc q, update;
        appendFilter(statement.filter, q.get());
        BSON_APPEND_DOCUMENT(update.get(), "$set", statement.fields);
        // EveryMatch changes all matches and creates nothing; any other scope changes one document
        // and creates it when none matches.
        const bool added = statement.scope == SetStatement::Scope::EveryMatch
                               ? mongoc_bulk_operation_update_many_with_opts(bulk.get(), q.get(), update.get(),
                                                                             nullptr, &error)
                               : mongoc_bulk_operation_update_one_with_opts(bulk.get(), q.get(), update.get(),
                                                                            upsert.get(), &error);
        if (!added) return Error::make(ErrorKind::BadInput, error.message);
    }
    BsonDoc reply;
    // Zero means failure here; a success returns the id of the server that was used.
    if (mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) == 0) return clientError(error);
    return {};
}

}  // namespace chainflow
