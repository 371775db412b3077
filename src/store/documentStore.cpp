#include "store/documentStore.hpp"

#include <type_traits>

namespace chainflow {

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
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>)
                    bson_append_utf8(out, k, len, v.data(), static_cast<int>(v.size()));
                else if constexpr (std::is_same_v<T, std::int64_t>) bson_append_int64(out, k, len, v);
                else if constexpr (std::is_same_v<T, double>) bson_append_double(out, k, len, v);
                else bson_append_bool(out, k, len, v);
            },
            std::get<Filter::Value>(condition.test));
    }
}

Error DocumentStore::insertMany(std::string_view collection, const std::vector<Found>& docs) const {
    for (const Found& doc : docs)
        if (Error e = insert(collection, doc.doc); !e.ok()) return e;
    return {};
}

Error DocumentStore::findIn(std::string_view collection, std::string_view key, const std::vector<std::string_view>& values,
                            const Visit& visit) const {
    for (std::string_view value : values)
        if (Error e = find(collection, Filter().eq(key, std::string(value)), FindOptions{}, visit); !e.ok()) return e;
    return {};
}

Filter& Filter::eq(std::string_view key, Value value) {
    conditions_.push_back({std::string(key), std::move(value)});
    return *this;
}

Filter& Filter::between(std::string_view key, TimePoint after, TimePoint before) {
    conditions_.push_back({std::string(key), Range{after, before}});
    return *this;
}

}  // namespace chainflow
