/*
 * Orders and hashes BSON values so that both agree on what is equal. canonicalRank turns a type
 * into a bracket; compareValues settles unequal brackets at once and otherwise compares the
 * payload, using compareDocuments for objects, arrays and code scopes, which calls back into
 * compareValues for nested values. hashValue and hashDocument follow the same recursion over the
 * same parts. A change to what counts as equal on one side needs the matching change on the other,
 * or equal values would hash differently.
 */
#include "valueOrder.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace docstore {
namespace {

// Comparison uses just the order of these numbers, so the gaps carry no meaning there; hashing
// mixes in the number itself, so renumbering changes hash results.
enum Rank : int {
    kMinKey = -1,
    kUndefined = 0,
    kNull = 5,
    kNumber = 10,
    kString = 15,
    kObject = 20,
    kArray = 25,
    kBinary = 30,
    kObjectId = 35,
    kBool = 40,
    kDate = 45,
    kTimestamp = 47,
    kRegex = 50,
    kDbPointer = 55,
    kCode = 60,
    kCodeWScope = 65,
    kMaxKey = 127,
};

int sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int compareBytes(const void* a, std::size_t al, const void* b, std::size_t bl) {
    const int c = std::memcmp(a, b, al < bl ? al : bl);
    if (c != 0) return c < 0 ? -1 : 1;
    return al < bl ? -1 : (al > bl ? 1 : 0);
}

int compareNumbers(const bson_value_t& a, const bson_value_t& b) {
    const bool ai = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
    const bool bi = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
    // Two integers are compared as int64, so 9007199254740993 and 9007199254740992 stay distinct
    // even where long double is no wider than double.
    if (ai && bi) {
        const std::int64_t x = a.value_type == BSON_TYPE_INT32 ? a.value.v_int32 : a.value.v_int64;
        const std::int64_t y = b.value_type == BSON_TYPE_INT32 ? b.value.v_int32 : b.value.v_int64;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const long double x = numericValue(a);
    const long double y = numericValue(b);
    // Relational operators are false for NaN, so without these two tests NaN would fall through to
    // 0 and equal every number, which no consistent sort order allows.
    if (std::isnan(x)) return std::isnan(y) ? 0 : -1;
    if (std::isnan(y)) return 1;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The view points into the value's own buffer and lives no longer than it. Symbols and strings
// share a bracket, so both must yield plain bytes to compare and hash alike.
std::string_view stringOf(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_SYMBOL) return {v.value.v_symbol.symbol, v.value.v_symbol.len};
    return {v.value.v_utf8.str, v.value.v_utf8.len};
}

DocView scopeOf(const bson_value_t& v) { return DocView{v.value.v_codewscope.scope_data, v.value.v_codewscope.scope_len}; }

// Each step, a right xor-shift or a multiplication by an odd constant, can be undone modulo 2^64,
// so different inputs give different outputs while high bits spread into low ones.
std::uint64_t fmix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::uint64_t hashDocument(DocView d, std::uint64_t h);

std::uint64_t hashMix(std::uint64_t h, std::uint64_t v) {
    return fmix(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

std::uint64_t hashBytes(const void* data, std::size_t n, std::uint64_t seed) {
    const auto* s = static_cast<const std::uint8_t*>(data);
    // The length goes in first because the tail below is padded with zeros: the single byte 'a'
    // and 'a' followed by a zero byte load the same k and differ here alone.
    std::uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ULL);
    // memcpy permits unaligned input. Eleven bytes take one round here and leave three for the
    // tail.
    while (n >= 8) {
        std::uint64_t k;
        std::memcpy(&k, s, 8);
        h = (h ^ k) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
        s += 8;
        n -= 8;
    }
    std::uint64_t k = 0;
    std::memcpy(&k, s, n);
    h = (h ^ k) * 0x94d049bb133111ebULL;
    return fmix(h);
}

std::uint64_t hashNumber(const bson_value_t& v, std::uint64_t h) {
    const long double x = numericValue(v);
    // Every NaN bit pattern gets one hash, since compareNumbers treats all NaNs as equal.
    if (std::isnan(x)) return hashMix(h, 0x7ff8000000000001ULL);
    // Whole doubles and decimals must match the integer route in hashValue: 2.0 hashes as int64 2,
    // and -0.0 as 0. The upper bound is exclusive because 2^63 does not fit int64 and the cast
    // would be undefined; such values, and infinities, go on below.
    if (x == std::trunc(x) && x >= -9223372036854775808.0L && x < 9223372036854775808.0L)
        return hashMix(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
    // A value that double holds exactly hashes by its double bits, so a double 0.5 and a decimal
    // 0.5 agree.
    const double d = static_cast<double>(x);
    if (static_cast<long double>(d) == x) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return hashMix(h ^ 0xd0, bits);
    }
    // What remains needs more precision or range than double, which a decimal can reach. frexp
    // gives m a magnitude in [0.5, 1), so m times 2^62 fits int64; bits cut off by the cast can
    // only cause collisions.
    int exp = 0;
    const long double m = std::frexp(x, &exp);
    return hashMix(hashMix(h ^ 0xd1, static_cast<std::uint64_t>(exp)),
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(std::ldexp(m, 62))));
}

}  // namespace

int canonicalRank(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_MINKEY: return kMinKey;
        case BSON_TYPE_EOD:
        case BSON_TYPE_UNDEFINED: return kUndefined;
        case BSON_TYPE_NULL: return kNull;
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64:
        case BSON_TYPE_DECIMAL128: return kNumber;
        case BSON_TYPE_UTF8:
        case BSON_TYPE_SYMBOL: return kString;
        case BSON_TYPE_DOCUMENT: return kObject;
        case BSON_TYPE_ARRAY: return kArray;
        case BSON_TYPE_BINARY: return kBinary;
        case BSON_TYPE_OID: return kObjectId;
        case BSON_TYPE_BOOL: return kBool;
        case BSON_TYPE_DATE_TIME: return kDate;
        case BSON_TYPE_TIMESTAMP: return kTimestamp;
        case BSON_TYPE_REGEX: return kRegex;
        case BSON_TYPE_DBPOINTER: return kDbPointer;
        case BSON_TYPE_CODE: return kCode;
        case BSON_TYPE_CODEWSCOPE: return kCodeWScope;
        case BSON_TYPE_MAXKEY: return kMaxKey;
    }
    return kMaxKey;
}

long double numericValue(const bson_value_t& v) {
    switch (v.value_type) {
        case BSON_TYPE_INT32: return v.value.v_int32;
        case BSON_TYPE_INT64: return static_cast<long double>(v.value.v_int64);
        case BSON_TYPE_DOUBLE: return v.value.v_double;
        case BSON_TYPE_DECIMAL128: {
            // Decimal128 is compared through its long double approximation.
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&v.value.v_decimal128, text);
            return std::strtold(text, nullptr);
        }
        default: return 0;
    }
}

bson_value_t nullValue() {
    bson_value_t v;
    // Clears the unused union and padding too, so copying the struct reads no indeterminate bytes.
    // A null owns no memory to release.
    std::memset(&v, 0, sizeof v);
    v.value_type = BSON_TYPE_NULL;
    return v;
}

int compareDocuments(DocView a, DocView b) {
    bson_iter_t ia, ib;
    if (!iterInit(&ia, a) || !iterInit(&ib, b)) return 0;
    for (;;) {
        const bool na = bson_iter_next(&ia);
        const bool nb = bson_iter_next(&ib);
        // Whichever document runs out first sorts lower: {a:1} against {a:1,b:1} gives -1. Both
        // ending together means equal.
        if (!na || !nb) return na ? 1 : (nb ? -1 : 0);
        const int ra = canonicalRank(bson_iter_type(&ia));
        const int rb = canonicalRank(bson_iter_type(&ib));
        // The bracket outranks the name: {b:1} sorts before {a:"x"} because a number ranks below a
        // string.
        if (ra != rb) return ra < rb ? -1 : 1;
        const int k = compareBytes(bson_iter_key(&ia), bson_iter_key_len(&ia), bson_iter_key(&ib), bson_iter_key_len(&ib));
        if (k != 0) return k;
        const bson_value_t va = *bson_iter_value(&ia);
        const bson_value_t vb = *bson_iter_value(&ib);
        const int c = compareValues(va, vb);
        if (c != 0) return c;
    }
}

int compareValues(const bson_value_t& a, const bson_value_t& b) {
    const int ra = canonicalRank(a.value_type);
    const int rb = canonicalRank(b.value_type);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case kNumber: return compareNumbers(a, b);
        case kString: {
            const auto x = stringOf(a);
            const auto y = stringOf(b);
            return compareBytes(x.data(), x.size(), y.data(), y.size());
        }
        case kObject:
        case kArray: return compareDocuments(viewOf(a), viewOf(b));
        case kBinary: {
            const auto& x = a.value.v_binary;
            const auto& y = b.value.v_binary;
            // Length decides before subtype and content, so the two bytes ff ff sort before the
            // three bytes 00 00 00.
            if (x.data_len != y.data_len) return x.data_len < y.data_len ? -1 : 1;
            if (x.subtype != y.subtype) return x.subtype < y.subtype ? -1 : 1;
            return compareBytes(x.data, x.data_len, y.data, y.data_len);
        }
        case kObjectId: return compareBytes(a.value.v_oid.bytes, 12, b.value.v_oid.bytes, 12);
        case kBool: return sign(static_cast<int>(a.value.v_bool) - static_cast<int>(b.value.v_bool));
        case kDate: {
            const std::int64_t x = a.value.v_datetime, y = b.value.v_datetime;
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case kTimestamp: {
            // Widening before the shift keeps the seconds from being lost and puts them above the
            // increment: time 1, increment 5 packs to 4294967301, below time 2, increment 0 at
            // 8589934592.
            const std::uint64_t x = (std::uint64_t{a.value.v_timestamp.timestamp} << 32) | a.value.v_timestamp.increment;
            const std::uint64_t y = (std::uint64_t{b.value.v_timestamp.timestamp} << 32) | b.value.v_timestamp.increment;
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case kRegex: {
            const int c = std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex);
            if (c != 0) return sign(c);
            return sign(std::strcmp(a.value.v_regex.options, b.value.v_regex.options));
        }
        case kDbPointer: {
            const auto& x = a.value.v_dbpointer;
            const auto& y = b.value.v_dbpointer;
            if (x.collection_len != y.collection_len) return x.collection_len < y.collection_len ? -1 : 1;
            const int c = compareBytes(x.collection, x.collection_len, y.collection, y.collection_len);
            if (c != 0) return c;
            return compareBytes(x.oid.bytes, 12, y.oid.bytes, 12);
        }
        case kCode:
            return compareBytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code, b.value.v_code.code_len);
        case kCodeWScope: {
            const int c = compareBytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len,
                                       b.value.v_codewscope.code, b.value.v_codewscope.code_len);
            if (c != 0) return c;
            return compareDocuments(scopeOf(a), scopeOf(b));
        }
        default: return 0;  // MinKey, MaxKey, null, undefined: one value each
    }
}

namespace {

// An empty document leaves h as it was; the bracket that hashValue mixed in beforehand still
// separates {} from [].
std::uint64_t hashDocument(DocView d, std::uint64_t h) {
    bson_iter_t it;
    if (!iterInit(&it, d)) return h;
    while (bson_iter_next(&it)) {
        // Mixes the bracket, not the BSON type, since {a:1} with an int32 and {a:1.0} with a
        // double compare equal and must hash alike.
        h = hashMix(h, static_cast<std::uint64_t>(canonicalRank(bson_iter_type(&it)) + 1000));
        h = hashBytes(bson_iter_key(&it), bson_iter_key_len(&it), h);
        h = hashValue(*bson_iter_value(&it), h);
    }
    return h;
}

}  // namespace

std::uint64_t hashValue(const bson_value_t& v, std::uint64_t seed) {
    const int rank = canonicalRank(v.value_type);
    // The bracket goes in first, so null, MinKey and other kinds without a payload still get
    // hashes of their own; adding 1000 turns MinKey's -1 into 999 before the unsigned cast.
    std::uint64_t h = hashMix(seed, static_cast<std::uint64_t>(rank + 1000));
    switch (rank) {
        case kNumber:
            // Whole numbers hash as their int64 value whatever their type: the common ones directly.
            if (v.value_type == BSON_TYPE_INT32) return hashMix(h, static_cast<std::uint64_t>(std::int64_t{v.value.v_int32}));
            if (v.value_type == BSON_TYPE_INT64) return hashMix(h, static_cast<std::uint64_t>(v.value.v_int64));
            return hashNumber(v, h);
        case kString: {
            const auto s = stringOf(v);
            return hashBytes(s.data(), s.size(), h);
        }
        case kObject:
        case kArray: return hashDocument(viewOf(v), h);
        case kBinary:
            // The subtype is part of equality, so it is mixed in; the length enters through
            // hashBytes.
            return hashBytes(v.value.v_binary.data, v.value.v_binary.data_len, hashMix(h, v.value.v_binary.subtype));
        case kObjectId: return hashBytes(v.value.v_oid.bytes, 12, h);
        case kBool: return hashMix(h, v.value.v_bool ? 1 : 0);
        case kDate: return hashMix(h, static_cast<std::uint64_t>(v.value.v_datetime));
        case kTimestamp:
            return hashMix(h, (std::uint64_t{v.value.v_timestamp.timestamp} << 32) | v.value.v_timestamp.increment);
        case kRegex: {
            h = hashBytes(v.value.v_regex.regex, std::strlen(v.value.v_regex.regex), h);
            return hashBytes(v.value.v_regex.options, std::strlen(v.value.v_regex.options), h);
        }
        case kDbPointer:
            h = hashBytes(v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len, h);
            return hashBytes(v.value.v_dbpointer.oid.bytes, 12, h);
        case kCode: return hashBytes(v.value.v_code.code, v.value.v_code.code_len, h);
        case kCodeWScope:
            h = hashBytes(v.value.v_codewscope.code, v.value.v_codewscope.code_len, h);
            return hashDocument(scopeOf(v), h);
        default: return h;
    }
}

}  // namespace docstore
