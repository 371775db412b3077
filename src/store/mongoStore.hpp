// mongoStore: the DocumentStore of a MongoDB server, over libmongoc. One client
// pool serves every thread; each call borrows a client for its own duration.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

constexpr std::int32_t kServerWaitMs = 10'000;     // wait for a server that answers
constexpr std::int32_t kOperationWaitMs = 60'000;  // then for each operation
constexpr std::size_t kInValuesPerQuery = 10'000;   // values of one $in query
// Documents of one reply to a long read. A pooled client keeps the buffer its
// largest reply needed, so replies of a few MiB (rather than the server's
// 16 MiB) keep what the pool holds small.
constexpr std::int32_t kReadBatchDocuments = 8'192;

class MongoStore final : public DocumentStore {
public:
    // Connects to `uri` (a whole connection string) and waits for a server
    // that answers a ping. The collections are those of `database`, or of the
    // database the address names when it is empty, else of "test".
    static Result<std::unique_ptr<MongoStore>> connect(const std::string& uri, const std::string& database);

    ~MongoStore() override;
    MongoStore(const MongoStore&) = delete;
    MongoStore& operator=(const MongoStore&) = delete;

    Error find(std::string_view collection, const Filter& filter, const FindOptions& options,
               const Visit& visit) const override;
    // One unsorted $in query per piece of at most kInValuesPerQuery values
    // (a query document stays far below the server's 16 MiB). Unsorted, the
    // server answers from the index on `key` when there is one: the
    // documents of one value then come in the order of their record ids, as
    // a find of that value alone (which uses the same index) and a collection
    // scan give them. Sorting by $natural instead would force a scan of the
    // whole collection for every query.
    Error findIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                 const Visit& visit) const override;
    using DocumentStore::findIn;
    // The pieces of findIn, each asked with showRecordId: the server adds the
    // document's record id ("$recordId", a 64-bit integer) after its keys,
    // the number it gave the document at insertion. A document without it is
    // a failure (BadReply).
    Error findInWithRecordIds(std::string_view collection, std::string_view key,
                              const std::vector<std::string_view>& values, const VisitRecord& visit) const override;
    Error insert(std::string_view collection, const bson_t* doc) const override;
    Error replace(std::string_view collection, const Filter& filter, const bson_t* doc) const override;
    // `by` goes as a 32-bit integer when it fits.
    Error upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                          std::int64_t by) const override;
    Error createIndex(std::string_view collection, const std::vector<std::string>& keys) const override;
    Error createUniqueIndex(std::string_view collection, const std::vector<std::string>& keys) const override;
    Result<std::int64_t> remove(std::string_view collection, const Filter& filter) const override;
    // A find sorted by the key with the hint {key: 1}: a server without that
    // index answers an error instead of scanning.
    Error findRange(std::string_view collection, const KeyRange& range, const Visit& visit) const override;
    // The count command: the server's own figure, no document read.
    Result<std::int64_t> count(std::string_view collection) const override;
    // One ordered insert command (libmongoc splits it at the server's limits).
    Error insertMany(std::string_view collection, const std::vector<Found>& docs) const override;
    // One ordered bulk write (libmongoc splits it at the server's limits).
    Error updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const override;

private:
    MongoStore(mongoc_client_pool_t* pool, std::string database) : pool_(pool), database_(std::move(database)) {}

    enum class RecordIds { Left, Shown };
    // The unsorted $in queries of findIn, in pieces, with or without record ids.
    Error readIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                 RecordIds recordIds, const Visit& visit) const;

    mongoc_client_pool_t* pool_;
    std::string database_;
};

}  // namespace chainflow
