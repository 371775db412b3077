// bsonRecord: records to and from BSON documents, driven by each record's fields().
//
// Stored keys are the records' storedKey names. Machine-word integers become
// int32 while they fit, int64 otherwise; unsigned 64-bit values from 2^63 up
// cannot be stored; date-times become UTC milliseconds, the rest of the
// millisecond dropped. Reading first empties the record, converts numbers to
// the field's type and ignores keys without a field ("_id" among them).
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"
#include "store/models.hpp"

namespace chainflow {

// Owns one bson_t.
class BsonDoc {
public:
    BsonDoc() { bson_init(&doc_); }
    ~BsonDoc() { bson_destroy(&doc_); }
    BsonDoc(const BsonDoc&) = delete;
    BsonDoc& operator=(const BsonDoc&) = delete;
    bson_t* get() { return &doc_; }
    const bson_t* get() const { return &doc_; }

private:
    bson_t doc_;
};

namespace bsonrecord {

inline std::int64_t toMillis(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline TimePoint fromMillis(std::int64_t ms) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Appends `value` under `key`; an Error when the value cannot be stored.
template <class T>
Error appendValue(bson_t* doc, std::string_view key, const T& value);

template <class Record>
Error appendFields(bson_t* doc, const Record& record) {
    Error result;
    std::apply(
        [&](const auto&... f) {
            ((result.ok() ? (void)(result = appendValue(doc, f.storedKey, record.*(f.member))) : (void)0), ...);
        },
        Record::fields());
    return result;
}

template <class T>
Error appendValue(bson_t* doc, std::string_view key, const T& value) {
    const char* k = key.data();
    const int len = static_cast<int>(key.size());
    if constexpr (std::is_same_v<T, std::string>) {
        bson_append_utf8(doc, k, len, value.data(), static_cast<int>(value.size()));
    } else if constexpr (std::is_same_v<T, bool>) {
        bson_append_bool(doc, k, len, value);
    } else if constexpr (std::is_same_v<T, double>) {
        bson_append_double(doc, k, len, value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        bson_append_int32(doc, k, len, value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        bson_append_int64(doc, k, len, value);
    } else if constexpr (std::is_same_v<T, WordInt>) {
        if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
            bson_append_int32(doc, k, len, static_cast<std::int32_t>(value));
        else
            bson_append_int64(doc, k, len, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error::make(ErrorKind::BadInput,
                               "BSON has no uint64 type, and value is too large to fit correctly in an int64");
        bson_append_int64(doc, k, len, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        bson_append_date_time(doc, k, len, toMillis(value));
    } else if constexpr (IsVector<T>::value) {
        bson_t child;
        bson_append_array_begin(doc, k, len, &child);
        Error e;
        std::uint32_t i = 0;
        for (const auto& element : value) {
            const char* indexKey;
            char buf[16];
            const size_t n = bson_uint32_to_string(i++, &indexKey, buf, sizeof buf);
            if (e.ok()) e = appendValue(&child, std::string_view(indexKey, n), element);
        }
        bson_append_array_end(doc, &child);
        return e;
    } else {
        static_assert(HasFields<T>, "a stored record needs fields()");
        bson_t child;
        bson_append_document_begin(doc, k, len, &child);
        Error e = appendFields(&child, value);
        bson_append_document_end(doc, &child);
        return e;
    }
    return {};
}

inline Error wrongType(std::string_view key, std::string_view want) {
    return Error::make(ErrorKind::BadReply, "stored value of \"" + std::string(key) + "\" cannot be read as " +
                                                std::string(want));
}

template <class T>
Error readValue(const bson_iter_t* it, std::string_view key, T& out);

// Reads `doc` field by field: for each key of the document, in its order,
// that is the storedKey of a field f of Record, `read(it, key, f)` reads the
// value `it` points at and returns what that failed with; the first failure
// ends the reading and is returned.
template <class Record, class Read>
Error readFields(const bson_t* doc, Read read) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Error::make(ErrorKind::BadReply, "stored document is not valid BSON");
    Error result;
    while (result.ok() && bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        std::apply(
            [&](const auto&... f) {
                ((f.storedKey == key && result.ok() ? (void)(result = read(&it, key, f)) : (void)0), ...);
            },
            Record::fields());
    }
    return result;
}

template <class Record>
Error readFieldsInto(const bson_t* doc, Record& record) {
    return readFields<Record>(doc, [&](const bson_iter_t* it, std::string_view key, const auto& f) {
        return readValue(it, key, record.*(f.member));
    });
}

template <class T>
bool readInteger(const bson_iter_t* it, T& out) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32: out = static_cast<T>(bson_iter_int32(it)); return true;
        case BSON_TYPE_INT64: out = static_cast<T>(bson_iter_int64(it)); return true;
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(it);
            if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
                return false;
            out = static_cast<T>(static_cast<std::int64_t>(d));
            return true;
        }
        case BSON_TYPE_BOOL: out = bson_iter_bool(it) ? 1 : 0; return true;
        default: return false;
    }
}

template <class T>
Error readValue(const bson_iter_t* it, std::string_view key, T& out) {
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_NULL) {
        out = T{};
        return {};
    }
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        // A view stays valid as long as the document's bytes do.
        if (type != BSON_TYPE_UTF8) return wrongType(key, "a string");
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(it, &len);
        if constexpr (std::is_same_v<T, std::string>) out.assign(s, len);
        else out = std::string_view(s, len);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (type != BSON_TYPE_BOOL) return wrongType(key, "a boolean");
        out = bson_iter_bool(it);
    } else if constexpr (std::is_same_v<T, double>) {
        if (type == BSON_TYPE_DOUBLE) out = bson_iter_double(it);
        else if (type == BSON_TYPE_INT32) out = bson_iter_int32(it);
        else if (type == BSON_TYPE_INT64) out = static_cast<double>(bson_iter_int64(it));
        else return wrongType(key, "a number");
    } else if constexpr (std::is_integral_v<T>) {
        if (!readInteger(it, out)) return wrongType(key, "an integer");
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        if (type != BSON_TYPE_DATE_TIME) return wrongType(key, "a date-time");
        out = fromMillis(bson_iter_date_time(it));
    } else if constexpr (IsVector<T>::value) {
        if (type != BSON_TYPE_ARRAY) return wrongType(key, "an array");
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) return wrongType(key, "an array");
        out.clear();
        while (bson_iter_next(&child)) {
            out.emplace_back();
            if (Error e = readValue(&child, key, out.back()); !e.ok()) return e;
        }
    } else {
        static_assert(HasFields<T>, "a stored record needs fields()");
        if (type != BSON_TYPE_DOCUMENT) return wrongType(key, "a document");
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(it, &len, &data);
        bson_t child;
        if (!bson_init_static(&child, data, len)) return wrongType(key, "a document");
        out = T{};
        return readFieldsInto(&child, out);
    }
    return {};
}

}  // namespace bsonrecord

// `record` as a new BSON document; an Error when a value cannot be stored.
template <class Record>
Error toBson(const Record& record, BsonDoc& doc) {
    return bsonrecord::appendFields(doc.get(), record);
}

// Empties `record`, then reads `doc` into it.
template <class Record>
Error fromBson(const bson_t* doc, Record& record) {
    record = Record{};
    return bsonrecord::readFieldsInto(doc, record);
}

}  // namespace chainflow
