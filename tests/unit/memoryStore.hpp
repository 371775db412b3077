// An in-memory DocumentStore for unit tests of the store operations: documents
// kept as BSON in insertion order, the filters of the chain store evaluated on
// them, and failures on demand.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/bsonRecord.hpp"
#include "store/chainStore.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

class MemoryStore final : public DocumentStore {
public:
    enum class Operation { Find, Insert, Replace, Increment, CreateIndex, Remove, Update };

    // Every later `operation` on `collection` fails with an error whose text
    // is refusalText(operation, collection).
    void fail(Operation operation, std::string collection);
    // Every operation works again.
    void heal();
    static std::string refusalText(Operation operation, std::string_view collection);

    // The documents of `collection`, decoded, in natural order.
    template <class Record>
    std::vector<Record> records(std::string_view collection) const {
        std::vector<Record> out;
        std::lock_guard lock(mutex_);
        for (const auto& doc : documentsOf(collection)) {
            Record record;
            if (fromBson(doc->get(), record).ok()) out.push_back(std::move(record));
        }
        return out;
    }

    Error find(std::string_view collection, const Filter& filter, const FindOptions& options,
               const Visit& visit) const override;
    // One pass in natural order, as a server answers an unsorted $in query.
    Error findIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                 const Visit& visit) const override;
    using DocumentStore::findIn;
    Error insert(std::string_view collection, const bson_t* doc) const override;
    Error replace(std::string_view collection, const Filter& filter, const bson_t* doc) const override;
    Error upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                          std::int64_t by) const override;
    Error createIndex(std::string_view collection, const std::vector<std::string>& keys) const override;
    // Later inserts into `collection` whose values of `keys` equal a stored document's are refused.
    Error createUniqueIndex(std::string_view collection, const std::vector<std::string>& keys) const override;
    Result<std::int64_t> remove(std::string_view collection, const Filter& filter) const override;
    // Every document whose key (a string or a whole number) lies in the
    // range, sorted by it; a failing Find fails these too.
    Error findRange(std::string_view collection, const KeyRange& range, const Visit& visit) const override;
    Result<std::int64_t> count(std::string_view collection) const override;
    // One statement at a time; a refused Update fails before the first.
    Error updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const override;

private:
    using Documents = std::vector<std::unique_ptr<BsonDoc>>;
    Documents& documentsOf(std::string_view collection) const;
    Error refusal(Operation operation, std::string_view collection) const;

    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::string, Documents>> collections_;
    std::set<std::pair<Operation, std::string>> failing_;
    mutable std::vector<std::pair<std::string, std::vector<std::string>>> uniqueKeys_;
};

// A chain store over a fresh memory store, and that store for the checks.
struct MemoryChainStore {
    MemoryStore* memory;
    std::unique_ptr<ChainStore> store;
};
MemoryChainStore memoryChainStore();

}  // namespace chainflow
