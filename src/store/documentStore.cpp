/*
 * Turns filters and key ranges into BSON queries, and builds the many-document calls of
 * DocumentStore on its single find and insert. A Filter just collects conditions; appendFilter()
 * later writes them out in the order they were added. For natural order, readInNaturalOrder()
 * copies the matches that findInWithRecordIds() delivers and sorts them by record id, and
 * findInNaturalOrder() then shows the copies to a visitor. The first error ends a call, and what
 * was visited or inserted before it is not undone.
 */
#include "store/documentStore.hpp"

#include <algorithm>
#include <type_traits>

namespace chainflow {

namespace {

// {key: {$in: [values...]}}, texts or whole numbers.
template <class Value>
void appendMembers(bson_t* out, const char* key, int keyLength, const std::vector<Value>& values) {
    // An empty `values` gives an empty $in list, which matches no document.
    bson_t sub, list;
    bson_append_document_begin(out, key, keyLength, &sub);
    BSON_APPEND_ARRAY_BEGIN(&sub, "$in", &list);
    // BSON arrays are keyed "0", "1", "2" and so on. The largest 32-bit index has ten digits, so
    // 16 bytes are enough. The conversion may point `indexKey` at a constant of the library
    // instead of this buffer, so `indexKey` is the one to read.
    char index[16];
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char* indexKey = nullptr;
        const int indexLength =
            static_cast<int>(bson_uint32_to_string(static_cast<std::uint32_t>(i), &indexKey, index, sizeof index));
        if constexpr (std::is_same_v<Value, std::string>)
            bson_append_utf8(&list, indexKey, indexLength, values[i].data(), static_cast<int>(values[i].size()));
        else
            bson_append_int64(&list, indexKey, indexLength, values[i]);
    }
    bson_append_array_end(&sub, &list);
    bson_append_document_end(out, &sub);
}

}  // namespace

// The conditions become fields of one document, so a match has to meet all of them. `out` must be
// open for appending and may already hold other fields.
void appendFilter(const Filter& filter, bson_t* out) {
    for (const Filter::Condition& condition : filter.conditions()) {
        const char* k = condition.key.data();
        const int len = static_cast<int>(condition.key.size());
        if (const auto* range = std::get_if<Filter::Range>(&condition.test)) {
            bson_t sub;
            bson_append_document_begin(out, k, len, &sub);
            BSON_APPEND_DATE_TIME(&sub, "$gt", bsonrecord::toMillis(range->after));
            BSON_APPEND_DATE_TIME(&sub, "$lt", bsonrecord::toMillis(range->before));
            bson_append_document_end(out, &sub);
            continue;
        }
        if (const auto* members = std::get_if<Filter::Members>(&condition.test)) {
            appendMembers(out, k, len, members->values);
            continue;
        }
        if (const auto* members = std::get_if<Filter::IntegerMembers>(&condition.test)) {
            appendMembers(out, k, len, members->values);
            continue;
        }
        // Only a plain value is left at this point. A new kind of condition needs its own branch
        // above, or std::get throws here.
        appendFilterValue(out, std::string_view(k, static_cast<std::size_t>(len)), std::get<Filter::Value>(condition.test));
    }
}

void appendFilterValue(bson_t* out, std::string_view key, const Filter::Value& value) {
    const char* k = key.data();
    const int len = static_cast<int>(key.size());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The final branch is for bool, the one type not named before it; a type added to
            // Filter::Value must be handled ahead of it.
            if constexpr (std::is_same_v<T, std::string>)
                bson_append_utf8(out, k, len, v.data(), static_cast<int>(v.size()));
            else if constexpr (std::is_same_v<T, std::int64_t>) bson_append_int64(out, k, len, v);
            else if constexpr (std::is_same_v<T, double>) bson_append_double(out, k, len, v);
            else bson_append_bool(out, k, len, v);
        },
        value);
}

// The range is half open: from 10 and before 20 gives {$gte: 10, $lt: 20}, which takes in 10 but
// not 20, so adjoining ranges share no value.
void appendRangeFilter(const KeyRange& range, bson_t* out) {
    // With neither bound nothing is appended, which leaves the key unrestricted. An empty
    // subdocument would instead ask for a value equal to {}.
    if (!range.from && !range.before) return;
    bson_t test;
    bson_append_document_begin(out, range.key.data(), static_cast<int>(range.key.size()), &test);
    if (range.from) appendFilterValue(&test, "$gte", *range.from);
    if (range.before) appendFilterValue(&test, "$lt", *range.before);
    bson_append_document_end(out, &test);
}

// Makes one find per value, in the order given, so a value listed twice has its documents visited
// twice. Documents visited before a failure have already reached the visitor.
Error DocumentStore::findIn(std::string_view collection, std::string_view key,
                            const std::vector<std::string_view>& values, const Visit& visit) const {
    for (std::string_view value : values)
        if (Error e = find(collection, Filter().eq(key, std::string(value)), FindOptions{}, visit); !e.ok()) return e;
    return {};
}

// Numbers the documents 0, 1, 2 in the order find() delivers them, so sorting by these ids keeps
// that order. A single $in query serves all values, and an empty list reads nothing.
Error DocumentStore::findInWithRecordIds(std::string_view collection, std::string_view key,
                                         const std::vector<std::string_view>& values, const VisitRecord& visit) const {
    if (values.empty()) return {};
    std::int64_t next = 0;
    // The lambda holds `next` by reference, so find() has to finish its visits before it returns.
    return find(collection, Filter().in(key, std::vector<std::string>(values.begin(), values.end())), FindOptions{},
                [&](Found found) { return visit(found, next++); });
}

// The documents lie end to end in one string and are located by offset and length, because
// pointers would break when the string grows. Documents of 40 and 25 bytes get the places {0, 40}
// and {40, 25}.
OrderedDocs readInNaturalOrder(const Collection& collection, std::string_view key,
                               const std::vector<std::string>& values) {
    OrderedDocs docs;
    if (values.empty()) return docs;
    std::vector<std::pair<std::int64_t, OrderedDocs::Place>> read;  // by record id
    docs.error = collection.store->findInWithRecordIds(
        collection.name, key, std::vector<std::string_view>(values.begin(), values.end()),
        [&](DocumentStore::Found found, std::int64_t recordId) {
            // The place is noted before the append, while the size of `bytes` is still this
            // document's offset.
            read.push_back({recordId, {docs.bytes.size(), found.doc->len}});
            docs.bytes.append(reinterpret_cast<const char*>(bson_get_data(found.doc)), found.doc->len);
            return Error{};
        });
    // Sorting also puts repeats of one record side by side, which the loop below relies on.
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    docs.placed.reserve(read.size());
    // Record ids 3, 7, 7, 9 leave three places; the bytes of the repeat stay in the buffer unused.
    for (std::size_t i = 0; i < read.size(); ++i)
        if (i == 0 || read[i].first != read[i - 1].first)  // else a value asked for twice
            docs.placed.push_back(read[i].second);
    return docs;
}

// The visitor runs after the whole read has ended. If that read failed, the documents it did get
// are still visited and its error is returned last, unless the visitor fails first.
Error findInNaturalOrder(const Collection& collection, std::string_view key, const std::vector<std::string>& values,
                         const DocumentStore::Visit& visit) {
    const OrderedDocs docs = readInNaturalOrder(collection, key, values);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::string_view bytes = docs.doc(i);
        // This is only a view of the bytes held by `docs`, so a visitor that keeps the document
        // has to copy it.
        bson_t doc;
        if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            return Error::make(ErrorKind::BadReply, "a stored document of " + collection.name + " is not valid BSON");
        if (Error e = visit(DocumentStore::Found{&doc}); !e.ok()) return e;
    }
    return docs.error;
}

// Inserts one at a time in the given order; after a failure the earlier documents stay stored and
// the later ones are not tried.
Error DocumentStore::insertMany(std::string_view collection, const std::vector<Found>& docs) const {
    for (const Found& doc : docs)
        if (Error e = insert(collection, doc.doc); !e.ok()) return e;
    return {};
}

// No statements means nothing to do, which succeeds. Otherwise it refuses the whole list and
// writes nothing.
Error DocumentStore::updateMany(std::string_view collection, const std::vector<SetStatement>& statements) const {
    if (statements.empty()) return {};
    return Error::make(ErrorKind::BadInput, "this store cannot update documents of " + std::string(collection));
}

// A second call with the same key adds another condition; it does not replace the first.
Filter& Filter::eq(std::string_view key, Value value) {
    conditions_.push_back({std::string(key), std::move(value)});
    return *this;
}

Filter& Filter::in(std::string_view key, std::vector<std::string> values) {
    conditions_.push_back({std::string(key), Members{std::move(values)}});
    return *this;
}

Filter& Filter::in(std::string_view key, std::vector<std::int64_t> values) {
    conditions_.push_back({std::string(key), IntegerMembers{std::move(values)}});
    return *this;
}

// Texts and whole numbers are separate alternatives, so both are tested. An empty list counts as
// well.
bool Filter::hasMembers() const {
    for (const Condition& condition : conditions_)
        if (std::holds_alternative<Members>(condition.test) || std::holds_alternative<IntegerMembers>(condition.test))
            return true;
    return false;
}

// Both ends are exclusive, as appendFilter() writes them with $gt and $lt.
Filter& Filter::between(std::string_view key, TimePoint after, TimePoint before) {
    conditions_.push_back({std::string(key), Range{after, before}});
    return *this;
}

}  // namespace chainflow
