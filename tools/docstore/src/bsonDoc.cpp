/*
 * Reads BSON straight from its bytes: it sizes and locates elements, turns them into libbson
 * values, and renders values as text for messages. elementValueBytes gives the size by which
 * walkElements steps from one element to the next, and findElement, seekKey and DocFields are
 * callbacks on that walk. Located elements are offsets and pointers into the caller's document, so
 * those bytes must outlive them. elementValue and iterAt turn such an element into a bson_value_t
 * or a libbson iterator. The JSON helpers end in toJson and return strings of their own.
 */
#include "bsonDoc.hpp"

#include <cmath>
#include <cstdio>

namespace docstore {

bool isNumber(bson_type_t t) {
    return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE || t == BSON_TYPE_DECIMAL128;
}

// Fixed-size types set n and meet the room check at the end; types with a length field or
// terminators return from their own case.
std::size_t elementValueBytes(std::uint8_t type, const std::uint8_t* v, std::size_t room) {
    auto counted = [&](std::size_t head, std::size_t extra) -> std::size_t {
        if (room < head) return kUnsoundElement;
        // The length field need not be the whole size, so extra adds what it leaves out. For the
        // string "hi" the field holds 3 (two letters and the NUL), and 3 + 4 gives 7 bytes.
        const std::size_t n = readUint32(v) + extra;
        return n <= room ? n : kUnsoundElement;
    };
    std::size_t n = kUnsoundElement;
    switch (type) {
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_DATE_TIME:
        case BSON_TYPE_TIMESTAMP:
        case BSON_TYPE_INT64: n = 8; break;
        case BSON_TYPE_INT32: n = 4; break;
        case BSON_TYPE_DECIMAL128: n = 16; break;
        case BSON_TYPE_OID: n = 12; break;
        case BSON_TYPE_BOOL: n = 1; break;
        case BSON_TYPE_NULL:
        case BSON_TYPE_UNDEFINED:
        case BSON_TYPE_MINKEY:
        case BSON_TYPE_MAXKEY: n = 0; break;
        case BSON_TYPE_UTF8:
        case BSON_TYPE_CODE:
        case BSON_TYPE_SYMBOL: return counted(4, 4);
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY:
        // These lengths already count their own four bytes: an empty document holds 5 and takes 5.
        case BSON_TYPE_CODEWSCOPE: return counted(4, 0);
        // A binary length counts the payload alone; the extra 5 are the length field and the
        // subtype byte.
        case BSON_TYPE_BINARY: return counted(5, 5);
        case BSON_TYPE_DBPOINTER: return counted(4, 16);
        case BSON_TYPE_REGEX: {
            // Pattern and options are two NUL-terminated strings back to back. For the bytes a,
            // NUL, i, NUL, first is 2 and the result is 4.
            const void* a = std::memchr(v, 0, room);
            if (!a) return kUnsoundElement;
            const std::size_t first = static_cast<std::size_t>(static_cast<const std::uint8_t*>(a) - v) + 1;
            const void* b = std::memchr(v + first, 0, room - first);
            if (!b) return kUnsoundElement;
            return static_cast<std::size_t>(static_cast<const std::uint8_t*>(b) - v) + 1;
        }
        default: return kUnsoundElement;
    }
    return n <= room ? n : kUnsoundElement;
}

bool iterAt(DocView doc, const RawElement& e, bson_iter_t* it) {
    return bson_iter_init_from_data_at_offset(it, doc.data, doc.len, static_cast<std::uint32_t>(e.at),
                                              static_cast<std::uint32_t>(e.key.size()));
}

bool elementValue(DocView doc, const RawElement& e, bson_value_t& out) {
    // Nothing is checked against the document's end here, so e must come from a walk over this
    // same doc, which has already sized it.
    const std::uint8_t* v = doc.data + e.valueAt;
    switch (e.type) {
        case BSON_TYPE_UTF8:
            out.value_type = BSON_TYPE_UTF8;
            // The string is borrowed from doc; the const_cast only suits libbson's field type, and
            // nothing may be written or freed through it.
            out.value.v_utf8.str = const_cast<char*>(reinterpret_cast<const char*>(v + 4));
            out.value.v_utf8.len = readUint32(v) - 1;  // its NUL is counted
            return true;
        case BSON_TYPE_INT32:
            out.value_type = BSON_TYPE_INT32;
            out.value.v_int32 = readInt32(v);
            return true;
        case BSON_TYPE_INT64:
            out.value_type = BSON_TYPE_INT64;
            std::memcpy(&out.value.v_int64, v, 8);
            return true;
        case BSON_TYPE_DOUBLE:
            out.value_type = BSON_TYPE_DOUBLE;
            std::memcpy(&out.value.v_double, v, 8);
            return true;
        case BSON_TYPE_DATE_TIME:
            out.value_type = BSON_TYPE_DATE_TIME;
            std::memcpy(&out.value.v_datetime, v, 8);
            return true;
        case BSON_TYPE_OID:
            out.value_type = BSON_TYPE_OID;
            std::memcpy(out.value.v_oid.bytes, v, 12);
            return true;
        case BSON_TYPE_NULL:
            out.value_type = BSON_TYPE_NULL;
            return true;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY:
            out.value_type = static_cast<bson_type_t>(e.type);
            out.value.v_doc.data = const_cast<std::uint8_t*>(v);
            out.value.v_doc.data_len = readUint32(v);
            return true;
        default: {
            bson_iter_t it;
            if (!iterAt(doc, e, &it)) return false;
            // The value lives inside the local iterator, so the struct is copied out before the
            // iterator goes.
            out = *bson_iter_value(&it);
            return true;
        }
    }
}

bool findElement(DocView doc, std::string_view key, RawElement& out) {
    bool found = false;
    // The callback returns true to go on and false to stop, so the first of several equal names
    // wins. out stays untouched when none matches.
    walkElements(doc, [&](const RawElement& e) {
        if (e.key != key) return true;
        out = e;
        found = true;
        return false;
    });
    return found;
}

DocFields::DocFields(DocView doc) : doc_(doc) {
    walkElements(doc, [&](const RawElement& e) {
        // Only a 33rd element gets here, so a document of exactly 32 still counts as whole.
        if (count_ == kHeld) {
            whole_ = false;
            return false;
        }
        elements_[count_++] = e;
        return true;
    });
}

bool seekKey(DocView doc, std::string_view key, bson_iter_t* it) {
    bool found = false;
    walkElements(doc, [&](const RawElement& e) {
        if (e.key != key) return true;
        // The walk stops at the first match even if iterAt fails, so false can also mean that
        // libbson refused the element.
        found = iterAt(doc, e, it);
        return false;
    });
    return found;
}

bool isTruthy(const bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_BOOL: return bson_iter_bool(it);
        case BSON_TYPE_INT32: return bson_iter_int32(it) != 0;
        case BSON_TYPE_INT64: return bson_iter_int64(it) != 0;
        case BSON_TYPE_DOUBLE: return bson_iter_double(it) != 0.0;
        case BSON_TYPE_NULL:
        case BSON_TYPE_UNDEFINED:
        case BSON_TYPE_EOD: return false;
        default: return true;
    }
}

std::optional<std::int64_t> integralValue(const bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32: return bson_iter_int32(it);
        case BSON_TYPE_INT64: return bson_iter_int64(it);
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(it);
            // The upper bound is exclusive because 2^63 is a double but does not fit int64, while
            // -2^63 does. So 3.0 gives 3, and 3.5, NaN and the infinities give nothing. Without
            // the range test the cast would be undefined.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return static_cast<std::int64_t>(d);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::string toJson(DocView doc) {
    bson_t b;
    if (!initStatic(&b, doc)) return "{}";
    size_t len = 0;
    char* s = bson_as_relaxed_extended_json(&b, &len);
    if (!s) return "{}";
    std::string out{s, len};
    // libbson allocated s, so it goes back through bson_free once its text is copied.
    bson_free(s);
    return out;
}

std::string valueToJson(const bson_value_t& v) {
    // The value is wrapped in a one-field document so that toJson can print it, and the wrapper is
    // cut off again below.
    bson_t b = BSON_INITIALIZER;
    bson_append_value(&b, "v", 1, &v);
    std::string json = toJson(viewOf(&b));
    bson_destroy(&b);
    // {"v" : X }  ->  X
    const auto start = json.find(':');
    if (start == std::string::npos || json.size() < start + 3) return json;
    // Skips the colon and drops the closing brace. In { "v" : 5 } the colon is at index 6 of 11
    // characters, so the three from index 7 remain and trimming leaves 5. Colons inside the value
    // do no harm, since the first one follows the key.
    std::string inner = json.substr(start + 1, json.size() - start - 2);
    while (!inner.empty() && inner.front() == ' ') inner.erase(inner.begin());
    while (!inner.empty() && inner.back() == ' ') inner.pop_back();
    return inner;
}

std::string keyValueText(std::string_view key, const bson_value_t& v) {
    return "{ " + std::string{key} + ": " + valueToJson(v) + " }";
}

std::string sanitizedUtf8(std::string_view text) {
    if (bson_utf8_validate(text.data(), text.size(), /*allow_null=*/false)) return std::string{text};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how long the character should be; 0 marks a byte that cannot start
        // one.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len > 0 && c != 0 && i + len <= text.size() && bson_utf8_validate(text.data() + i, len, false)) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        out += esc;
        // Only one byte is given up, so a good character after a bad one survives: the bytes C3 28
        // become \xC3 followed by an opening parenthesis.
        ++i;
    }
    return out;
}

std::string_view typeName(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_DOUBLE: return "double";
        case BSON_TYPE_UTF8: return "string";
        case BSON_TYPE_DOCUMENT: return "object";
        case BSON_TYPE_ARRAY: return "array";
        case BSON_TYPE_BINARY: return "binData";
        case BSON_TYPE_UNDEFINED: return "undefined";
        case BSON_TYPE_OID: return "objectId";
        case BSON_TYPE_BOOL: return "bool";
        case BSON_TYPE_DATE_TIME: return "date";
        case BSON_TYPE_NULL: return "null";
        case BSON_TYPE_REGEX: return "regex";
        case BSON_TYPE_DBPOINTER: return "dbPointer";
        case BSON_TYPE_CODE: return "javascript";
        case BSON_TYPE_SYMBOL: return "symbol";
        case BSON_TYPE_CODEWSCOPE: return "javascriptWithScope";
        case BSON_TYPE_INT32: return "int";
        case BSON_TYPE_TIMESTAMP: return "timestamp";
        case BSON_TYPE_INT64: return "long";
        case BSON_TYPE_DECIMAL128: return "decimal";
        case BSON_TYPE_MINKEY: return "minKey";
        case BSON_TYPE_MAXKEY: return "maxKey";
        case BSON_TYPE_EOD: return "missing";
    }
    return "unknown";
}

}  // namespace docstore

namespace docstore {

// The lengths in a bson_value_t leave out framing such as length fields and NULs, so the cases add
// it back.
std::size_t valueBytes(const bson_value_t& v) {
    switch (v.value_type) {
        case BSON_TYPE_DOUBLE:
        case BSON_TYPE_DATE_TIME:
        case BSON_TYPE_TIMESTAMP:
        case BSON_TYPE_INT64: return 8;
        case BSON_TYPE_INT32: return 4;
        case BSON_TYPE_DECIMAL128: return 16;
        case BSON_TYPE_OID: return 12;
        case BSON_TYPE_BOOL: return 1;
        case BSON_TYPE_UTF8: return 5 + v.value.v_utf8.len;
        case BSON_TYPE_CODE: return 5 + v.value.v_code.code_len;
        case BSON_TYPE_SYMBOL: return 5 + v.value.v_symbol.len;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: return v.value.v_doc.data_len;
        case BSON_TYPE_BINARY:
            // libbson hands out the old binary subtype without its inner length field, so those 4
            // bytes are added back.
            return 5 + v.value.v_binary.data_len + (v.value.v_binary.subtype == BSON_SUBTYPE_BINARY_DEPRECATED ? 4 : 0);
        case BSON_TYPE_REGEX:
            return std::strlen(v.value.v_regex.regex) + std::strlen(v.value.v_regex.options) + 2;
        case BSON_TYPE_DBPOINTER: return 5 + v.value.v_dbpointer.collection_len + 12;
        // The 9 are the total length, the code's length field and the code's NUL; scope_len covers
        // the whole scope document.
        case BSON_TYPE_CODEWSCOPE: return 9 + v.value.v_codewscope.code_len + v.value.v_codewscope.scope_len;
        default: return 0;
    }
}

}  // namespace docstore
