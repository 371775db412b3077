// documentStore: the narrow interface the chain store works through, one
// collection at a time, and the record-typed calls over it. The program uses
// MongoStore (libmongoc); unit tests put an in-memory store in its place.
// Nothing here throws.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "store/bsonRecord.hpp"

namespace chainflow {

// An equality or range filter on a few keys, in the order they are added.
class Filter {
public:
    using Value = std::variant<std::string, std::int64_t, double, bool>;
    struct Range {
        TimePoint after;   // matches a date-time later than this
        TimePoint before;  // and earlier than this
    };
    struct Condition {
        std::string key;
        std::variant<Value, Range> test;
    };

    Filter& eq(std::string_view key, Value value);
    Filter& between(std::string_view key, TimePoint after, TimePoint before);
    const std::vector<Condition>& conditions() const { return conditions_; }

private:
    std::vector<Condition> conditions_;
};

// The filter as the query document a server reads: {key: value, ...}, a range
// as {key: {$gt: after, $lt: before}}.
void appendFilter(const Filter& filter, bson_t* out);

enum class Order { Natural, ReverseNatural };

struct FindOptions {
    std::optional<std::int64_t> limit;  // none: every match
    Order order = Order::Natural;
};

// A document database. Every call is safe from any thread.
class DocumentStore {
public:
    virtual ~DocumentStore() = default;

    // One document found; valid for the call it is given to only.
    struct Found {
        const bson_t* doc;
    };
    // Called with each document found. A returned failure ends the query with it.
    using Visit = std::function<Error(Found found)>;

    // Visits every match of `filter` in `collection`, at most `options.limit`,
    // in `options.order`. Returns the failure that ended the query, if any.
    virtual Error find(std::string_view collection, const Filter& filter, const FindOptions& options,
                       const Visit& visit) const = 0;
    virtual Error insert(std::string_view collection, const bson_t* doc) const = 0;
    // Replaces the first match whole; NotFound when nothing matched.
    virtual Error replace(std::string_view collection, const Filter& filter, const bson_t* doc) const = 0;
    // Adds `by` to `key` of the first match, inserting {filter..., key: by} when
    // none matches, in one atomic request.
    virtual Error upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                                  std::int64_t by) const = 0;
    // Makes an ordinary (non-unique) ascending index on `keys`, named after them.
    virtual Error createIndex(std::string_view collection, const std::vector<std::string>& keys) const = 0;

    // Bulk calls of the fast walk. The defaults do one request per item; a
    // store that can do better overrides them.

    // Inserts `docs` (Found serves as a plain document pointer) in order, stopping at the first failure, which it
    // returns; the documents before it stay inserted.
    virtual Error insertMany(std::string_view collection, const std::vector<Found>& docs) const;
    // Visits every document whose string `key` is one of `values`, in no
    // promised order. Returns the failure that ended the query, if any.
    virtual Error findIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                         const Visit& visit) const;
};

// One collection of a store. Does not own the store.
struct Collection {
    const DocumentStore* store = nullptr;
    std::string name;
};

// The first match. NotFound when nothing matches; on any failure the value
// is an all-empty record.
template <class Record>
Result<Record> findOne(const Collection& collection, const Filter& filter) {
    Record record;
    bool found = false;
    Error error = collection.store->find(collection.name, filter, FindOptions{.limit = 1}, [&](DocumentStore::Found f) {
        found = true;
        return fromBson(f.doc, record);
    });
    if (error.ok() && !found) error = Error::notFound();
    if (!error.ok()) return Result<Record>::failure(std::move(error));
    return Result<Record>::success(std::move(record));
}

// Every match, at most `options.limit`, in the order received. After a
// failure the value holds what was read before it.
template <class Record>
Result<std::vector<Record>> findAll(const Collection& collection, const Filter& filter, const FindOptions& options) {
    Result<std::vector<Record>> read;
    read.error = collection.store->find(collection.name, filter, options, [&](DocumentStore::Found f) {
        Record record;
        Error error = fromBson(f.doc, record);
        if (error.ok()) read.value.push_back(std::move(record));
        return error;
    });
    return read;
}

template <class Record>
Error insertOne(const Collection& collection, const Record& record) {
    BsonDoc doc;
    if (Error e = toBson(record, doc); !e.ok()) return e;
    return collection.store->insert(collection.name, doc.get());
}

template <class Record>
Error replaceOne(const Collection& collection, const Filter& filter, const Record& record) {
    BsonDoc doc;
    if (Error e = toBson(record, doc); !e.ok()) return e;
    return collection.store->replace(collection.name, filter, doc.get());
}

}  // namespace chainflow
