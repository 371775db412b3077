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

// An equality, range or set-membership filter on a few keys, in the order
// they are added.
class Filter {
public:
    using Value = std::variant<std::string, std::int64_t, double, bool>;
    struct Range {
        TimePoint after;   // matches a date-time later than this
        TimePoint before;  // and earlier than this
    };
    struct Members {
        std::vector<std::string> values;  // matches a string equal to one of these
    };
    struct IntegerMembers {
        std::vector<std::int64_t> values;  // matches an integer equal to one of these
    };
    struct Condition {
        std::string key;
        std::variant<Value, Range, Members, IntegerMembers> test;
    };

    Filter& eq(std::string_view key, Value value);
    Filter& between(std::string_view key, TimePoint after, TimePoint before);
    Filter& in(std::string_view key, std::vector<std::string> values);
    Filter& in(std::string_view key, std::vector<std::int64_t> values);
    const std::vector<Condition>& conditions() const { return conditions_; }
    // True when a condition is a set membership.
    bool hasMembers() const;

private:
    std::vector<Condition> conditions_;
};

// The filter as the query document a server reads: {key: value, ...}, a range
// as {key: {$gt: after, $lt: before}}, a membership as {key: {$in: [...]}}.
void appendFilter(const Filter& filter, bson_t* out);

enum class Order { Natural, ReverseNatural };

// A range of one key's values, read in the key's order through an index on
// the key: {key: {$gte: from, $lt: before}}, sorted by the key, at most `limit`.
struct KeyRange {
    enum class Direction { Ascending, Descending };
    std::string key;
    std::optional<Filter::Value> from{};    // none: from the lowest value
    std::optional<Filter::Value> before{};  // none: to the highest
    Direction direction = Direction::Ascending;
    std::int64_t limit = 0;  // the most documents read
};

struct FindOptions {
    std::optional<std::int64_t> limit = {};  // none: every match
    Order order = Order::Natural;  // kept by every store, set memberships included
    std::int64_t skip = 0;         // matches passed over before the first one visited
    std::string ascendingKey = {}; // not empty: ascending by this key (strings byte by byte) instead of `order`
};

// One statement of DocumentStore::updateMany: sets the top-level keys of
// `fields` on the matches of `filter`.
struct SetStatement {
    enum class Scope {
        EveryMatch,    // every match; none is no failure
        FirstOrInsert  // the first match, inserting {filter's equalities..., fields...} when none matches
    };
    Filter filter;
    const bson_t* fields = nullptr;  // borrowed: the keys and values to set
    Scope scope = Scope::EveryMatch;
};

// `value` under `key`, as a filter holds it.
void appendFilterValue(bson_t* out, std::string_view key, const Filter::Value& value);
// The query document of `range`: {key: {$gte: from, $lt: before}}, {} without bounds.
void appendRangeFilter(const KeyRange& range, bson_t* out);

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
    // Visits every document of `collection` whose top-level `key` is one of
    // the texts `values` ({key: {$in: values}}), without limit or sort. The
    // documents of one value come in the order a find of that value alone
    // gives them (natural order); documents of different values may come in
    // any order among each other. Returns the failure that ended the read.
    // This one asks once per value; a store that can ask for all at once
    // does so.
    virtual Error findIn(std::string_view collection, std::string_view key,
                         const std::vector<std::string_view>& values, const Visit& visit) const;
    // The same for owned texts.
    Error findIn(std::string_view collection, std::string_view key, const std::vector<std::string>& values,
                 const Visit& visit) const {
        return findIn(collection, key, std::vector<std::string_view>(values.begin(), values.end()), visit);
    }
    // Called with each document found and its record id: the number the
    // store gave the document when it was inserted, larger for a later one,
    // so that record-id order is natural order. A returned failure ends the
    // read with it.
    using VisitRecord = std::function<Error(Found found, std::int64_t recordId)>;
    // Visits the documents findIn visits, in any order, each with its record
    // id. A store may leave the id in the document as well (under
    // "$recordId", after its own keys). This one asks once for all values, in
    // natural order, and numbers the documents as they come; a store that
    // keeps record ids gives its own.
    virtual Error findInWithRecordIds(std::string_view collection, std::string_view key,
                                      const std::vector<std::string_view>& values, const VisitRecord& visit) const;
    virtual Error insert(std::string_view collection, const bson_t* doc) const = 0;
    // Replaces the first match whole; NotFound when nothing matched.
    virtual Error replace(std::string_view collection, const Filter& filter, const bson_t* doc) const = 0;
    // Adds `by` to `key` of the first match, inserting {filter..., key: by} when
    // none matches, in one atomic request.
    virtual Error upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                                  std::int64_t by) const = 0;
    // Makes an ordinary (non-unique) ascending index on `keys`, named after them.
    virtual Error createIndex(std::string_view collection, const std::vector<std::string>& keys) const = 0;
    // Makes a unique ascending index on `keys`, named after them: an insert
    // whose values of `keys` are already stored is refused.
    virtual Error createUniqueIndex(std::string_view collection, const std::vector<std::string>& keys) const = 0;
    // Deletes every match of `filter`; the number deleted.
    virtual Result<std::int64_t> remove(std::string_view collection, const Filter& filter) const = 0;
    // Visits the documents of `range`, in its order, through the index on its
    // key (asked for by name of its key pattern, so a server without that
    // index refuses rather than scans). Returns the failure that ended the read.
    virtual Error findRange(std::string_view collection, const KeyRange& range, const Visit& visit) const = 0;
    // The number of documents in `collection`, as the server keeps it (the
    // count command), without reading them.
    virtual Result<std::int64_t> count(std::string_view collection) const = 0;

    // Inserts `docs` (Found serves as a plain document pointer) in order,
    // stopping at the first failure, which it returns; the documents before it
    // stay inserted. This one inserts them one by one; a store that can send
    // them in one request does so.
    virtual Error insertMany(std::string_view collection, const std::vector<Found>& docs) const;

    // Applies `statements` in order, in one request where the store can,
    // stopping at the first failure, which it returns; the statements before
    // it stay applied. This one applies none and says so (BadInput): the
    // stores that can update (MongoStore, the tests' memory store) do.
    virtual Error updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const;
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

// A visit that decodes each document it is given and appends the record to
// `into`; a document that does not decode ends the read with its error.
template <class Record>
DocumentStore::Visit appendDecoded(std::vector<Record>& into) {
    return [&into](DocumentStore::Found f) {
        Record record;
        Error error = fromBson(f.doc, record);
        if (error.ok()) into.push_back(std::move(record));
        return error;
    };
}

// Every match, at most `options.limit`, in the order received. After a
// failure the value holds what was read before it.
template <class Record>
Result<std::vector<Record>> findAll(const Collection& collection, const Filter& filter, const FindOptions& options) {
    Result<std::vector<Record>> read;
    read.error = collection.store->find(collection.name, filter, options, appendDecoded(read.value));
    return read;
}

// Every document of `collection` whose string `key` is one of `values`: the
// documents of one value in natural order, those of different values in any
// order among each other (DocumentStore::findIn, served by an index on `key`).
// Where only the order within each value matters, this is the read to use;
// findInNaturalOrder below keeps one natural order across all values, at the
// cost of putting the documents in order. After a failure the value holds
// what was read before it.
template <class Record>
Result<std::vector<Record>> findEachIn(const Collection& collection, std::string_view key,
                                       const std::vector<std::string>& values) {
    Result<std::vector<Record>> read;
    if (values.empty()) return read;
    read.error = collection.store->findIn(collection.name, key, values, appendDecoded(read.value));
    return read;
}

// The documents of one read, kept in the order of `placed`.
struct OrderedDocs {
    struct Place {
        std::size_t start;    // in `bytes`
        std::uint32_t length;
    };
    std::string bytes;          // the documents back to back, in the order received
    std::vector<Place> placed;  // in order
    Error error;                // the failure that ended the read

    std::size_t size() const { return placed.size(); }
    // The bytes of the i-th document, valid as long as these documents.
    std::string_view doc(std::size_t i) const { return std::string_view(bytes).substr(placed[i].start, placed[i].length); }
};

// Every document of `collection` whose string `key` is one of `values`, each
// once, in natural order across all of them: read through the index on `key`
// with record ids (findInWithRecordIds, which a server answers without
// scanning the collection) and put in record-id order. After a failed read:
// the documents read before it, in that order. No values: nothing, and no read.
OrderedDocs readInNaturalOrder(const Collection& collection, std::string_view key,
                               const std::vector<std::string>& values);

// Visits the documents of readInNaturalOrder in their order; returns the
// failure of the read, or the one a visit returned.
Error findInNaturalOrder(const Collection& collection, std::string_view key, const std::vector<std::string>& values,
                         const DocumentStore::Visit& visit);

// The documents of `range`, in its order. After a failure the value holds
// what was read before it.
template <class Record>
Result<std::vector<Record>> findAllInRange(const Collection& collection, const KeyRange& range) {
    Result<std::vector<Record>> read;
    read.error = collection.store->findRange(collection.name, range, appendDecoded(read.value));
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
