/*
 * Runs finds, inserts, replacements, counter increments and index builds on a MongoDB server
 * through one process-wide pool of libmongoc clients. connectDatabase() has to come first: it
 * starts the driver and sets the pool, and until then each operation returns an Unreachable error
 * without calling the driver. Filter builds the BSON query that Cursor, replaceDocument() and
 * upsertIncrement() send. A write borrows its client for one call, while a Cursor keeps one for
 * its whole lifetime.
 */
#include "store/docdb.hpp"

#include <memory>

namespace chainflow {

namespace {

// Written without a lock, so connectDatabase() has to return before other threads start
// operations.
mongoc_client_pool_t* pool = nullptr;  // set once by connectDatabase(), never freed

// The error's domain picks the kind: failing to select or talk to a server is Unreachable, and
// whatever else the driver or server reports, such as a duplicate key, is BadReply.
Error clientError(const bson_error_t& error) {
    const ErrorKind kind = error.domain == MONGOC_ERROR_SERVER_SELECTION || error.domain == MONGOC_ERROR_STREAM
                               ? ErrorKind::Unreachable
                               : ErrorKind::BadReply;
    return Error::make(kind, error.message);
}

Error notConnected() { return Error::make(ErrorKind::Unreachable, "no database connection"); }

// A client borrowed from the pool for one operation; given back on every path.
class PooledClient {
public:
    // The pop blocks while every client of a full pool is lent out, so a thread that writes while
    // it holds a Cursor needs two clients at once. The pool must not be null here, which is why
    // the operations test it first.
    PooledClient() : client_(mongoc_client_pool_pop(pool)) {}
    ~PooledClient() { mongoc_client_pool_push(pool, client_); }
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_t* client_;
};

struct CollectionDeleter {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct UriDeleter {
    void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

// The handle belongs to the borrowed client and must be destroyed before that client goes back.
// Callers get this by declaring the PooledClient first, as locals are destroyed in reverse order.
CollectionPtr open(const PooledClient& client, const Collection& collection) {
    return CollectionPtr(
        mongoc_client_get_collection(client.get(), collection.database.c_str(), collection.name.c_str()));
}

// libmongoc's own log lines would reach standard error; every failure that
// matters comes back as an error value instead.
void dropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

Connection connectDatabase(const std::string& uriText) {
    // Installed before mongoc_init() so that messages logged during initialisation are dropped
    // too.
    mongoc_log_set_handler(dropDriverLog, nullptr);
    mongoc_init();
    bson_error_t error;
    std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
    if (!uri) return {"", Error::make(ErrorKind::BadInput, error.message)};
    // Settings the address already names stay as given.
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerWaitMs);
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kServerWaitMs);
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS))
        mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kOperationWaitMs);
    if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_APPNAME))
        mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_APPNAME, "chainflow");
    // A connection string ending in "/shop" gives "shop"; one without a database, or with an empty
    // one, gives "test".
    const char* named = mongoc_uri_get_database(uri.get());
    std::string defaultDatabase = named && *named ? named : "test";

    // The pool copies the URI, so the options above must be set before this call, and `uri` may be
    // freed afterwards.
    mongoc_client_pool_t* p = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (!p) return {"", Error::make(ErrorKind::BadInput, error.message)};
    // Has to precede the first pop. Version 2 gives errors sent by the server a domain of their
    // own, apart from the driver's, and clientError() goes by the domain.
    mongoc_client_pool_set_error_api(p, MONGOC_ERROR_API_VERSION_2);
    // Set before the ping because PooledClient takes its client from it. It therefore stays set
    // when the ping fails, and later operations then try the server themselves.
    pool = p;

    PooledClient client;
    BsonDoc ping;
    BSON_APPEND_INT32(ping.get(), "ping", 1);
    // Creating the pool does not prove that a server answers; this command does, waiting up to
    // 10,000 ms for one unless the address sets its own limit.
    if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &error))
        return {"", clientError(error)};
    return {defaultDatabase, {}};
}

Filter& Filter::eq(std::string_view key, Value value) {
    const char* k = key.data();
    const int len = static_cast<int>(key.size());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The last branch takes whatever is not text, int64 or double, which today is bool
            // alone. A type added to Value needs its own branch before it.
            if constexpr (std::is_same_v<T, std::string>)
                bson_append_utf8(doc_.get(), k, len, v.data(), static_cast<int>(v.size()));
            else if constexpr (std::is_same_v<T, std::int64_t>) bson_append_int64(doc_.get(), k, len, v);
            else if constexpr (std::is_same_v<T, double>) bson_append_double(doc_.get(), k, len, v);
            else bson_append_bool(doc_.get(), k, len, v);
        },
        value);
    return *this;
}

// Both bounds go into one subdocument under `key`, and both are exclusive: a time equal to either
// bound in milliseconds does not match. `doc_` must not be appended to until the subdocument is
// closed.
Filter& Filter::between(std::string_view key, TimePoint after, TimePoint before) {
    bson_t range;
    bson_append_document_begin(doc_.get(), key.data(), static_cast<int>(key.size()), &range);
    BSON_APPEND_DATE_TIME(&range, "$gt", bsonrecord::toMillis(after));
    BSON_APPEND_DATE_TIME(&range, "$lt", bsonrecord::toMillis(before));
    bson_append_document_end(doc_.get(), &range);
    return *this;
}

// The members are initialised in the order they are declared, each from the one before, so that
// order must stay. Without a pool all three are null, next() gives nullptr and error() reports the
// missing connection.
Cursor::Cursor(const Collection& collection, const Filter& filter, const FindOptions& options)
    : client_(pool ? mongoc_client_pool_pop(pool) : nullptr),
      collection_(client_ ? mongoc_client_get_collection(client_, collection.database.c_str(), collection.name.c_str())
                          : nullptr),
      cursor_(nullptr) {
    if (!client_) return;
    BsonDoc opts;
    if (options.limit) {
        BSON_APPEND_INT64(opts.get(), "limit", *options.limit);
        // Lets the server close its cursor with the first reply, as findOne() wants no second
        // document.
        if (*options.limit == 1) BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    }
    if (options.order == Order::ReverseNatural) {
        bson_t sort;
        BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
        BSON_APPEND_INT32(&sort, "$natural", -1);
        bson_append_document_end(opts.get(), &sort);
    }
    // Nothing is sent until the first next(), so a bad query or an absent server shows up there
    // and in error(), not here.
    cursor_ = mongoc_collection_find_with_opts(collection_, filter.get(), opts.get(), nullptr);
}

// The cursor uses the collection and both use the client, so the client is returned last; once
// pushed, another thread may take it.
Cursor::~Cursor() {
    if (!client_) return;
    mongoc_cursor_destroy(cursor_);
    mongoc_collection_destroy(collection_);
    mongoc_client_pool_push(pool, client_);
}

// A nullptr means either the end or a failure; callers have to ask error() to tell them apart.
const bson_t* Cursor::next() {
    if (!cursor_) return nullptr;
    const bson_t* doc = nullptr;
    return mongoc_cursor_next(cursor_, &doc) ? doc : nullptr;
}

Error Cursor::error() const {
    if (!cursor_) return notConnected();
    bson_error_t error;
    if (mongoc_cursor_error(cursor_, &error)) return clientError(error);
    return {};
}

Error insertDocument(const Collection& collection, const bson_t* doc) {
    if (!pool) return notConnected();
    PooledClient client;
    CollectionPtr coll = open(client, collection);
    bson_error_t error;
    if (!mongoc_collection_insert_one(coll.get(), doc, nullptr, nullptr, &error)) return clientError(error);
    return {};
}

Error replaceDocument(const Collection& collection, const Filter& filter, const bson_t* doc) {
    if (!pool) return notConnected();
    PooledClient client;
    CollectionPtr coll = open(client, collection);
    bson_error_t error;
    BsonDoc reply;
    if (!mongoc_collection_replace_one(coll.get(), filter.get(), doc, nullptr, reply.get(), &error))
        return clientError(error);
    // The driver counts a replacement that matched nothing as a success, so the reply decides.
    // matchedCount is used because modifiedCount is also 0 when the stored document already equals
    // the new one.
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it) &&
        bson_iter_as_int64(&it) == 0)
        return Error::notFound();
    return {};
}

Error upsertIncrement(const Collection& collection, const Filter& filter, std::string_view key, std::int64_t by) {
    if (!pool) return notConnected();
    PooledClient client;
    CollectionPtr coll = open(client, collection);
    BsonDoc update, opts;
    bson_t inc;
    // The server does the addition itself, so two writers raising one counter at once both count;
    // reading and writing back could lose one.
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
    // A 32-bit step keeps a 32-bit counter 32-bit: the server widens it only on overflow.
    if (by >= INT32_MIN && by <= INT32_MAX)
        bson_append_int32(&inc, key.data(), static_cast<int>(key.size()), static_cast<std::int32_t>(by));
    else
        bson_append_int64(&inc, key.data(), static_cast<int>(key.size()), by);
    bson_append_document_end(update.get(), &inc);
    // A new counter document takes its other fields from the filter's equality tests. A between()
    // test would add no field to it.
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t error;
    if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), opts.get(), nullptr, &error))
        return clientError(error);
    return {};
}

// Sends one createIndexes command for a single index. The keys "to" and "from" give the name
// "to_1_from_1", and their order is the order of the index. Asking again for an identical index
// succeeds and changes nothing.
Error createIndex(const Collection& collection, const std::vector<std::string>& keys) {
    if (!pool) return notConnected();
    PooledClient client;
    BsonDoc command, reply;
    std::string name;
    BSON_APPEND_UTF8(command.get(), "createIndexes", collection.name.c_str());
    bson_t indexes, index, keyDoc;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keyDoc);
    for (const std::string& key : keys) {
        bson_append_int32(&keyDoc, key.c_str(), static_cast<int>(key.size()), 1);
        name += (name.empty() ? "" : "_") + key + "_1";
    }
    // Nested documents are closed from the inside out; a parent cannot be appended to while its
    // child is open.
    bson_append_document_end(&index, &keyDoc);
    BSON_APPEND_UTF8(&index, "name", name.c_str());
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(command.get(), &indexes);
    bson_error_t error;
    if (!mongoc_client_write_command_with_opts(client.get(), collection.database.c_str(), command.get(), nullptr,
                                               reply.get(), &error))
        return clientError(error);
    return {};
}

}  // namespace chainflow
