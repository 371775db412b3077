/*
 * Keeps BSON documents in named collections in memory and answers the store operations the way a
 * database would, for use in tests. Operations take the mutex and first ask refusal(), so a test
 * can make a chosen operation on a chosen collection fail until heal(). Lookups copy the matching
 * documents under the lock and call the visitor after releasing it, so a visitor may use the store
 * again. Writes are done entirely under the lock, and stored documents are copies that don't
 * depend on the caller's.
 */
#include "memoryStore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <unordered_set>

namespace chainflow {

namespace {

// A missing key fails every kind of test, and so does a value of a type that the test doesn't
// accept. The first three tests are handled one by one; what remains is a comparison with a single
// value.
bool conditionHolds(const bson_t* doc, const Filter::Condition& condition) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, condition.key.c_str())) return false;
    if (const auto* range = std::get_if<Filter::Range>(&condition.test)) {
        if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return false;
        const std::int64_t ms = bson_iter_date_time(&it);
        // Both ends are exclusive: with bounds of 1000 and 2000 ms, 1001 and 1999 hold but 1000
        // and 2000 don't.
        return ms > bsonrecord::toMillis(range->after) && ms < bsonrecord::toMillis(range->before);
    }
    if (const auto* members = std::get_if<Filter::Members>(&condition.test)) {
        if (!BSON_ITER_HOLDS_UTF8(&it)) return false;
        std::uint32_t len = 0;
        // The length comes from the BSON value, so a string with a zero byte inside is compared in
        // full. An empty member list matches nothing.
        const char* s = bson_iter_utf8(&it, &len);
        for (const std::string& v : members->values)
            if (std::string_view(s, len) == v) return true;
        return false;
    }
    if (const auto* members = std::get_if<Filter::IntegerMembers>(&condition.test)) {
        // Both integer widths are accepted and compared as 64 bits. A double is not, unlike in the
        // comparison with a single whole number below.
        if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it)) return false;
        for (const std::int64_t v : members->values)
            if (bson_iter_as_int64(&it) == v) return true;
        return false;
    }
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!BSON_ITER_HOLDS_UTF8(&it)) return false;
                std::uint32_t len = 0;
                const char* s = bson_iter_utf8(&it, &len);
                return std::string_view(s, len) == v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it) == v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // A whole number also matches a stored double of the same value, so 5 finds 5.0.
                // Booleans, by contrast, match only booleans.
                if (BSON_ITER_HOLDS_DOUBLE(&it)) return bson_iter_double(&it) == static_cast<double>(v);
                return (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)) && bson_iter_as_int64(&it) == v;
            } else {
                return BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_double(&it) == v;
            }
        },
        std::get<Filter::Value>(condition.test));
}

// All conditions must hold. A filter without conditions matches every document, so remove() with
// such a filter empties the collection.
bool matches(const bson_t* doc, const Filter& filter) {
    for (const Filter::Condition& condition : filter.conditions())
        if (!conditionHolds(doc, condition)) return false;
    return true;
}

// Gives the caller a document of its own, which stays valid after the lock is released and the
// stored one is changed or removed.
std::unique_ptr<BsonDoc> copyOf(const bson_t* doc) {
    auto copy = std::make_unique<BsonDoc>();
    bson_concat(copy->get(), doc);
    return copy;
}

// `doc` as stored: with an _id first, as a driver gives one, when it has none.
std::unique_ptr<BsonDoc> storedCopyOf(const bson_t* doc) {
    // An _id given by the caller is kept. Otherwise a new one is generated and written before the
    // other fields are appended.
    if (bson_has_field(doc, "_id")) return copyOf(doc);
    auto copy = std::make_unique<BsonDoc>();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(copy->get(), "_id", &oid);
    bson_concat(copy->get(), doc);
    return copy;
}

// The value under `key` as raw bytes of its type and content; empty when absent.
std::string valueBytes(const bson_t* doc, const std::string& key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key.c_str())) return {};
    const bson_value_t* v = bson_iter_value(&it);
    // The leading "s" or "t" with the type number keeps types apart: the string "1" gives "s1",
    // while a 32-bit 1 gives "t16:1".
    if (v->value_type == BSON_TYPE_UTF8) return fmt::format("s{}", std::string_view(v->value.v_utf8.str, v->value.v_utf8.len));
    return fmt::format("t{}:{}", static_cast<int>(v->value_type), bson_iter_as_int64(&it));
}

const char* operationName(MemoryStore::Operation operation) {
    switch (operation) {
        case MemoryStore::Operation::Find: return "find";
        case MemoryStore::Operation::Insert: return "insert";
        case MemoryStore::Operation::Replace: return "replace";
        case MemoryStore::Operation::Increment: return "increment";
        case MemoryStore::Operation::CreateIndex: return "createIndex";
        case MemoryStore::Operation::Remove: return "remove";
        case MemoryStore::Operation::Update: return "update";
    }
    return "";
}

}  // namespace

// Refusals add up, and each holds for one pair of operation and collection until heal() clears
// them all. Documents already stored are not touched.
void MemoryStore::fail(Operation operation, std::string collection) {
    std::lock_guard lock(mutex_);
    failing_.emplace(operation, std::move(collection));
}

void MemoryStore::heal() {
    std::lock_guard lock(mutex_);
    failing_.clear();
}

// Needs no store object, so a test can build the exact message it expects.
std::string MemoryStore::refusalText(Operation operation, std::string_view collection) {
    return fmt::format("memory store refuses {} on {}", operationName(operation), collection);
}

// Takes no lock itself; the callers already hold the mutex. Returns an ok Error when this pair was
// not set to fail. Find stands for the whole group of reads: find, findIn, findRange and count.
Error MemoryStore::refusal(Operation operation, std::string_view collection) const {
    if (!failing_.count({operation, std::string(collection)})) return {};
    return Error::make(ErrorKind::Unreachable, refusalText(operation, collection));
}

// An unknown name gets a new empty collection, even when only read, so callers never deal with a
// missing one. Must be called with the mutex held.
MemoryStore::Documents& MemoryStore::documentsOf(std::string_view collection) const {
    for (auto& [name, documents] : collections_)
        if (name == collection) return documents;
    return collections_.emplace_back(std::string(collection), Documents{}).second;
}

Error MemoryStore::find(std::string_view collection, const Filter& filter, const FindOptions& options,
                        const Visit& visit) const {
    std::vector<std::unique_ptr<BsonDoc>> found;
    {
        std::lock_guard lock(mutex_);
        if (Error e = refusal(Operation::Find, collection); !e.ok()) return e;
        const Documents& documents = documentsOf(collection);
        // These point into the stored documents and are valid only while the lock is held, which
        // is why the selected ones are copied before the block ends.
        std::vector<const BsonDoc*> matched;
        auto take = [&](const std::unique_ptr<BsonDoc>& doc) {
            if (matches(doc->get(), filter)) matched.push_back(doc.get());
        };
        // Natural order, or any sort by key, starts from insertion order. Otherwise the documents
        // are walked from the newest to the oldest.
        if (options.order == Order::Natural || !options.ascendingKey.empty())
            for (const auto& doc : documents) take(doc);
        else
            for (auto it = documents.rbegin(); it != documents.rend(); ++it) take(*it);
        // The sort is stable, so documents with equal keys stay in insertion order.
        if (!options.ascendingKey.empty())
            std::stable_sort(matched.begin(), matched.end(), [&](const BsonDoc* a, const BsonDoc* b) {
                return valueBytes(a->get(), options.ascendingKey) < valueBytes(b->get(), options.ascendingKey);
            });
        // Skip and limit apply after matching and sorting: with 4 matches, a skip of 1 and a limit
        // of 2, matches 1 and 2 are copied. A negative skip counts as 0, and a missing limit means
        // no limit.
        for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(0, options.skip)); i < matched.size(); ++i) {
            if (options.limit && static_cast<std::int64_t>(found.size()) >= *options.limit) break;
            found.push_back(copyOf(matched[i]->get()));
        }
    }
    // The lock is free by now. The first error from the visitor ends the walk and becomes the
    // result.
    for (const auto& doc : found)
        if (Error e = visit(Found{doc->get()}); !e.ok()) return e;
    return {};
}

namespace {

// The key's value as a filter value: a string or a whole number; none otherwise.
std::optional<Filter::Value> keyValue(const bson_t* doc, const std::string& key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key.c_str())) return std::nullopt;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        return Filter::Value(std::string(s, len));
    }
    // Both integer widths become 64-bit values, so they fall under the same alternative of the
    // variant and can be compared with each other.
    if (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)) return Filter::Value(bson_iter_as_int64(&it));
    return std::nullopt;
}

}  // namespace

// Collects every document in the range, sorts by the key's value and only then applies the limit,
// so a descending search with a limit of 2 gives the two highest values.
Error MemoryStore::findRange(std::string_view collection, const KeyRange& range, const Visit& visit) const {
    std::vector<std::pair<Filter::Value, std::unique_ptr<BsonDoc>>> found;
    {
        std::lock_guard lock(mutex_);
        if (Error e = refusal(Operation::Find, collection); !e.ok()) return e;
        for (const auto& doc : documentsOf(collection)) {
            std::optional<Filter::Value> v = keyValue(doc->get(), range.key);
            if (!v) continue;
            // A bound decides which kind of value is wanted. With neither bound the value is
            // compared with itself, so strings and whole numbers both pass.
            const Filter::Value& bound = range.from ? *range.from : range.before ? *range.before : *v;
            // Variants order by alternative before value, so without this check a string could
            // pass or fail a numeric bound by its kind alone.
            if (v->index() != bound.index()) continue;
            // The lower bound is inclusive and the upper one exclusive: from 10 before 20 takes 10
            // and 19 but not 20.
            if ((range.from && *v < *range.from) || (range.before && !(*v < *range.before))) continue;
            found.emplace_back(std::move(*v), copyOf(doc->get()));
        }
    }
    std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        return range.direction == KeyRange::Direction::Ascending ? a.first < b.first : b.first < a.first;
    });
    std::int64_t n = 0;
    for (const auto& [value, doc] : found) {
        // The counter is compared before it grows, so a limit of 2 visits two documents and stops
        // at the third. A limit of 0 visits none.
        if (n++ >= range.limit) break;
        if (Error e = visit(Found{doc->get()}); !e.ok()) return e;
    }
    return {};
}

Result<std::int64_t> MemoryStore::count(std::string_view collection) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Find, collection); !e.ok()) return Result<std::int64_t>::failure(std::move(e));
    return Result<std::int64_t>::success(static_cast<std::int64_t>(documentsOf(collection).size()));
}

Error MemoryStore::findIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                          const Visit& visit) const {
    // Duplicate values collapse in the set, so a document is visited once however often its value
    // is asked for. Results come in stored order, not in the order of `values`. The views point
    // into the caller's strings, which must live through the call.
    const std::unordered_set<std::string_view> wanted(values.begin(), values.end());
    // The BSON lookup needs a text that ends in a zero byte, which a string_view doesn't promise.
    const std::string keyText(key);
    std::vector<std::unique_ptr<BsonDoc>> found;
    {
        std::lock_guard lock(mutex_);
        if (Error e = refusal(Operation::Find, collection); !e.ok()) return e;
        for (const auto& doc : documentsOf(collection)) {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, doc->get(), keyText.c_str()) || !BSON_ITER_HOLDS_UTF8(&it)) continue;
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            if (wanted.count(std::string_view(s, len))) found.push_back(copyOf(doc->get()));
        }
    }
    for (const auto& doc : found)
        if (Error e = visit(Found{doc->get()}); !e.ok()) return e;
    return {};
}

// The checks come before the document is added, so a refused insert leaves the collection as it
// was.
Error MemoryStore::insert(std::string_view collection, const bson_t* doc) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Insert, collection); !e.ok()) return e;
    for (const auto& [name, keys] : uniqueKeys_) {
        if (name != collection) continue;
        for (const auto& stored : documentsOf(collection)) {
            bool same = true;
            // A duplicate needs all keys of an index to be equal: (1A, exchange) and (1A, mixer)
            // share the address but not the label, so both may be stored. A key absent from both
            // documents counts as equal.
            for (const std::string& key : keys) same = same && valueBytes(stored->get(), key) == valueBytes(doc, key);
            if (same) return Error::make(ErrorKind::BadReply, "memory store: duplicate key");
        }
    }
    documentsOf(collection).push_back(storedCopyOf(doc));
    return {};
}

// Replaces the first matching document in its place. Without a match nothing is inserted and the
// result is notFound.
Error MemoryStore::replace(std::string_view collection, const Filter& filter, const bson_t* doc) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Replace, collection); !e.ok()) return e;
    for (auto& stored : documentsOf(collection)) {
        if (!matches(stored->get(), filter)) continue;
        // The replacement keeps the stored document's _id, as a server's does.
        auto replaced = std::make_unique<BsonDoc>();
        bson_iter_t it;
        // The kept _id goes in first, and the loop below skips any _id of the new document, so the
        // result has just one. A null key makes bson_append_iter use the field's own name.
        if (bson_iter_init_find(&it, stored->get(), "_id")) bson_append_iter(replaced->get(), "_id", 3, &it);
        bson_iter_init(&it, doc);
        while (bson_iter_next(&it))
            if (std::string_view(bson_iter_key(&it)) != "_id") bson_append_iter(replaced->get(), nullptr, 0, &it);
        // Swapped in only when complete. `it` and `stored` are not used after this, since the
        // method returns at once.
        stored = std::move(replaced);
        return {};
    }
    return Error::notFound();
}

// Adds to the first match only; without a match it creates a document from the filter.
Error MemoryStore::upsertIncrement(std::string_view collection, const Filter& filter, std::string_view key,
                                   std::int64_t by) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Increment, collection); !e.ok()) return e;
    const std::string name(key);
    for (auto& stored : documentsOf(collection)) {
        if (!matches(stored->get(), filter)) continue;
        auto updated = std::make_unique<BsonDoc>();
        // Starts with the increment and adds the old value if the loop meets it: a stored 5 and an
        // increment of 3 give 8, and a missing field gives 3. The counter is written last, as a
        // 64-bit number, so it moves to the end of the document.
        std::int64_t count = by;
        bson_iter_t it;
        bson_iter_init(&it, stored->get());
        while (bson_iter_next(&it)) {
            if (name == bson_iter_key(&it)) count += bson_iter_as_int64(&it);
            else bson_append_iter(updated->get(), nullptr, 0, &it);
        }
        BSON_APPEND_INT64(updated->get(), name.c_str(), count);
        stored = std::move(updated);
        return {};
    }
    // The filter's conditions become the fields of the new document, so the next call with the
    // same filter finds it and adds to it.
    BsonDoc created;
    appendFilter(filter, created.get());
    BSON_APPEND_INT64(created.get(), name.c_str(), by);
    documentsOf(collection).push_back(storedCopyOf(created.get()));
    return {};
}

// Nothing is recorded for a plain index, since it would not change any result here; the call can
// only succeed or be refused.
Error MemoryStore::createIndex(std::string_view collection, const std::vector<std::string>&) const {
    std::lock_guard lock(mutex_);
    return refusal(Operation::CreateIndex, collection);
}

Error MemoryStore::createUniqueIndex(std::string_view collection, const std::vector<std::string>& keys) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::CreateIndex, collection); !e.ok()) return e;
    // The keys are remembered for insert(), which compares each later document with the stored
    // ones.
    uniqueKeys_.emplace_back(std::string(collection), keys);
    return {};
}

Result<std::int64_t> MemoryStore::remove(std::string_view collection, const Filter& filter) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Remove, collection); !e.ok()) return Result<std::int64_t>::failure(std::move(e));
    Documents& documents = documentsOf(collection);
    const auto before = documents.size();
    // The number removed is the difference in size. No match is not an error and gives 0.
    std::erase_if(documents, [&](const std::unique_ptr<BsonDoc>& doc) { return matches(doc->get(), filter); });
    return Result<std::int64_t>::success(static_cast<std::int64_t>(before - documents.size()));
}

// Statements run in their given order, so a later one sees what the earlier ones changed or
// inserted.
Error MemoryStore::updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const {
    std::lock_guard lock(mutex_);
    if (Error e = refusal(Operation::Update, collection); !e.ok()) return e;
    Documents& documents = documentsOf(collection);
    // `doc` with every key of `fields` set, in its place or else at the end, as a server's $set does.
    auto withFields = [](const bson_t* doc, const bson_t* fields) {
        auto updated = std::make_unique<BsonDoc>();
        bson_iter_t it, set;
        bson_iter_init(&it, doc);
        // The first pass keeps the order of the old fields and the second adds the new ones: {a:1,
        // b:2} with {b:3, c:4} set becomes {a:1, b:3, c:4}.
        while (bson_iter_next(&it)) {
            if (bson_iter_init_find(&set, fields, bson_iter_key(&it))) bson_append_iter(updated->get(), nullptr, 0, &set);
            else bson_append_iter(updated->get(), nullptr, 0, &it);
        }
        bson_iter_init(&set, fields);
        while (bson_iter_next(&set))
            if (!bson_has_field(doc, bson_iter_key(&set))) bson_append_iter(updated->get(), nullptr, 0, &set);
        return updated;
    };
    for (const SetStatement& statement : statements) {
        bool matched = false;
        for (auto& stored : documents) {
            if (!matches(stored->get(), statement.filter)) continue;
            matched = true;
            stored = withFields(stored->get(), statement.fields);
            // FirstOrInsert changes one document at most, while EveryMatch goes on through the
            // whole collection.
            if (statement.scope == SetStatement::Scope::FirstOrInsert) break;
        }
        // Only FirstOrInsert gets past this without a match. It then inserts the filter's fields
        // with the statement's fields set over them.
        if (matched || statement.scope == SetStatement::Scope::EveryMatch) continue;
        BsonDoc base;
        appendFilter(statement.filter, base.get());
        documents.push_back(storedCopyOf(withFields(base.get(), statement.fields)->get()));
    }
    return {};
}

MemoryChainStore memoryChainStore() {
    auto owned = std::make_unique<MemoryStore>();
    // The plain pointer is taken before ownership moves into the ChainStore, as `owned` is null
    // afterwards. A test uses it to look at or fail the store behind the ChainStore, and must not
    // use it once the store is destroyed.
    MemoryStore* memory = owned.get();
    return {memory, std::make_unique<ChainStore>(std::move(owned))};
}

}  // namespace chainflow
