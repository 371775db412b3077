// docdb: a thin layer over libmongoc. One client pool serves the whole process
// and is safe for use from every thread; each call borrows a client for its own
// duration. Nothing here throws.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/bsonRecord.hpp"
#include "base/errors.hpp"

namespace chainflow {

constexpr std::int32_t kServerWaitMs = 10'000;      // wait for a server that answers
constexpr std::int32_t kOperationWaitMs = 60'000;   // then for each operation

// A collection of the shared connection: its database and name. Making one
// does not contact the server.
struct Collection {
    std::string database;
    std::string name;
};

// Connects to `uri` (a whole connection string) and waits for a server that
// answers a ping. On success the process-wide pool is set and the default
// database (the one the address names, else "test") returned in `database`.
struct Connection {
    std::string defaultDatabase;
    Error error;
};
Connection connectDatabase(const std::string& uri);

// An equality or range filter on a few keys, in the order they are added.
class Filter {
public:
    using Value = std::variant<std::string, std::int64_t, double, bool>;
    Filter& eq(std::string_view key, Value value);
    Filter& between(std::string_view key, TimePoint after, TimePoint before);  // $gt after, $lt before
    const bson_t* get() const { return doc_.get(); }

private:
    BsonDoc doc_;
};

enum class Order { Natural, ReverseNatural };

struct FindOptions {
    std::optional<std::int64_t> limit;  // none: every match
    Order order = Order::Natural;
};

// A query's results, read one document at a time. The current document is
// valid until the next call of next().
class Cursor {
public:
    Cursor(const Collection& collection, const Filter& filter, const FindOptions& options);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // The next document, or nullptr at the end or after a failure.
    const bson_t* next();
    // The failure that ended the results, if any.
    Error error() const;

private:
    mongoc_client_t* client_;
    mongoc_collection_t* collection_;
    mongoc_cursor_t* cursor_;
};

// Reads the first match into `out`. NotFound when nothing matches.
template <class Record>
Error findOne(const Collection& collection, const Filter& filter, Record& out) {
    Cursor cursor(collection, filter, FindOptions{.limit = 1});
    if (const bson_t* doc = cursor.next()) return fromBson(doc, out);
    if (Error e = cursor.error(); !e.ok()) return e;
    return Error::notFound();
}

// Appends every match, at most `options.limit`, to `out` in the order received.
// After a failure `out` holds what was read before it.
template <class Record>
Error findAll(const Collection& collection, const Filter& filter, const FindOptions& options,
              std::vector<Record>& out) {
    Cursor cursor(collection, filter, options);
    while (const bson_t* doc = cursor.next()) {
        Record record;
        if (Error e = fromBson(doc, record); !e.ok()) return e;
        out.push_back(std::move(record));
    }
    return cursor.error();
}

Error insertDocument(const Collection& collection, const bson_t* doc);
// Replaces the first match whole; NotFound when nothing matched.
Error replaceDocument(const Collection& collection, const Filter& filter, const bson_t* doc);
// Adds `by` to `key` of the first match, inserting {filter..., key: by} when none
// matches, in one atomic request. `by` goes as a 32-bit integer when it fits.
Error upsertIncrement(const Collection& collection, const Filter& filter, std::string_view key, std::int64_t by);
// Makes an ordinary (non-unique) ascending index on `keys`, named after them.
Error createIndex(const Collection& collection, const std::vector<std::string>& keys);

template <class Record>
Error insertOne(const Collection& collection, const Record& record) {
    BsonDoc doc;
    if (Error e = toBson(record, doc); !e.ok()) return e;
    return insertDocument(collection, doc.get());
}

template <class Record>
Error replaceOne(const Collection& collection, const Filter& filter, const Record& record) {
    BsonDoc doc;
    if (Error e = toBson(record, doc); !e.ok()) return e;
    return replaceDocument(collection, filter, doc.get());
}

}  // namespace chainflow
