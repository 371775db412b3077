// Reading typed command fields with the errors MongoDB's IDL parser gives.
#include <string>

#include "bsonValidate.hpp"
#include "commands.hpp"

namespace docstore {

// Searches from the first element on each call and, when it returns true, leaves `it` on the
// field, so callers read the type and value straight from there.
bool findField(const Invocation& inv, std::string_view field, bson_iter_t& it) {
    return iterInit(&it, inv.body) && findKey(&it, field);
}

// `expected` is pasted in as given, so the caller supplies the word "type" or "types" along with
// the names.
Error wrongType(const Invocation& inv, std::string_view field, bson_type_t got, std::string_view expected) {
    return makeError(ErrorCode::TypeMismatch, "BSON field '" + std::string{inv.name} + "." + std::string{field} +
                                                  "' is the wrong type '" + std::string{typeName(got)} +
                                                  "', expected " + std::string{expected});
}

// A missing field is no error: `present` turns false and `out` keeps what the caller put there. A
// field that is there but null counts as the wrong type. On success `out` points into the
// request's bytes, so it must not outlive the request body.
Error readDocument(const Invocation& inv, std::string_view field, DocView& out, bool& present) {
    bson_iter_t it;
    present = findField(inv, field, it);
    if (!present) return Error::none();
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return wrongType(inv, field, bson_iter_type(&it), "type 'object'");
    const bson_value_t v = *bson_iter_value(&it);
    out = viewOf(v);
    return Error::none();
}

// Takes int32, int64 and double, and brings them all to int64. As in readDocument, a missing field
// leaves `out` alone, so callers can preset a default.
Error readInteger(const Invocation& inv, std::string_view field, std::int64_t& out, bool& present) {
    bson_iter_t it;
    present = findField(inv, field, it);
    if (!present) return Error::none();
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: out = bson_iter_int32(&it); return Error::none();
        case BSON_TYPE_INT64: out = bson_iter_int64(&it); return Error::none();
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(&it);
            // The test is written as a negation so that NaN, which fails every comparison, is
            // refused too. The bounds lie just inside the int64 range (about 9.223e18), which
            // keeps the cast below defined.
            if (!(d >= -9.2e18 && d <= 9.2e18))
                return makeError(ErrorCode::BadValue, "BSON field '" + std::string{inv.name} + "." +
                                                          std::string{field} + "' is out of range");
            // Drops the fraction toward zero: 2.7 gives 2 and -2.7 gives -2.
            out = static_cast<std::int64_t>(d);
            return Error::none();
        }
        default: return wrongType(inv, field, bson_iter_type(&it), "types '[long, int, decimal, double]'");
    }
}

// Has no `present` flag: a missing field leaves `out` as it was, so the caller must set the
// default first. Numbers and null are accepted beside booleans, and isTruthy decides what they
// mean.
Error readBool(const Invocation& inv, std::string_view field, bool& out) {
    bson_iter_t it;
    if (!findField(inv, field, it)) return Error::none();
    const bson_type_t t = bson_iter_type(&it);
    if (t != BSON_TYPE_BOOL && !isNumber(t) && t != BSON_TYPE_NULL)
        return wrongType(inv, field, t, "types '[bool, long, int, decimal, double]'");
    out = isTruthy(&it);
    return Error::none();
}

// `out` views the request's own bytes, with the length libbson reports instead of a search for a
// terminator, so a string with a zero byte inside arrives whole.
Error readString(const Invocation& inv, std::string_view field, std::string_view& out, bool& present) {
    bson_iter_t it;
    present = findField(inv, field, it);
    if (!present) return Error::none();
    if (!BSON_ITER_HOLDS_UTF8(&it)) return wrongType(inv, field, bson_iter_type(&it), "type 'string'");
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    out = std::string_view{s, len};
    return Error::none();
}

// Accepts 1 to 63 bytes. Since a dot is refused here, the first dot of a full namespace always
// ends the database part, even when the collection name has dots of its own.
Error checkDatabaseName(std::string_view db) {
    if (Error e = checkNameUtf8("database", db); !e.ok()) return e;
    // The explicit length 7 is needed because the set ends in a zero byte, which a view built from
    // the bare literal would leave out.
    if (db.empty() || db.size() >= 64 || db.find_first_of(std::string_view{"/\\. \"$\0", 7}) != std::string_view::npos)
        return makeError(ErrorCode::InvalidNamespace, "Invalid database name: '" + std::string{db} + "'");
    return Error::none();
}

// Checks the collection part only; `db` is used for the messages and the length, and runCommand
// has checked the request's database before a handler runs. Dots inside the name are fine, a
// leading one is not.
Error checkCollectionName(std::string_view db, std::string_view coll) {
    if (Error e = checkNameUtf8("collection", coll); !e.ok()) return e;
    const std::string ns = std::string{db} + "." + std::string{coll};
    // Must come before the next test, which calls front() and needs at least one character.
    if (coll.empty()) return makeError(ErrorCode::InvalidNamespace, "Invalid namespace specified '" + ns + "'");
    if (coll.find('$') != std::string_view::npos || coll.find('\0') != std::string_view::npos || coll.front() == '.')
        return makeError(ErrorCode::InvalidNamespace, "Invalid collection name: " + std::string{coll});
    // The limit counts the database, the dot and the collection in bytes: with a 5-byte database,
    // a collection name of 249 bytes still fits (5 + 1 + 249 = 255).
    if (ns.size() > 255) return makeError(ErrorCode::InvalidNamespace, "Fully qualified namespace is too long: " + ns);
    return Error::none();
}

// Only the prefix with its dot is reserved: "system.x" is refused, while "system" and "systems"
// pass.
Error checkWritable(std::string_view db, std::string_view coll) {
    if (coll.starts_with("system."))
        return makeError(ErrorCode::InvalidNamespace,
                         "Invalid namespace specified '" + std::string{db} + "." + std::string{coll} + "'");
    return Error::none();
}

// The collection name is the value of the command's first element, as in { find: "c" }. The step
// to that element is not tested, so the body must hold at least one; runCommand refuses an empty
// one. `out` is already set when the name check fails, so use it only on success.
Error targetCollection(const Invocation& inv, std::string_view& out) {
    bson_iter_t it;
    iterInit(&it, inv.body);
    bson_iter_next(&it);
    if (!BSON_ITER_HOLDS_UTF8(&it)) {
        if (BSON_ITER_HOLDS_BINARY(&it))
            return makeError(ErrorCode::NotImplemented, "docstore does not accept collection UUIDs in place of names");
        return makeError(ErrorCode::InvalidNamespace, "collection name has invalid type " +
                                                          std::string{typeName(bson_iter_type(&it))});
    }
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    out = std::string_view{s, len};
    return checkCollectionName(inv.db, out);
}

Error writableCollection(const Invocation& inv, std::string_view& out) {
    if (Error e = targetCollection(inv, out); !e.ok()) return e;
    return checkWritable(inv.db, out);
}

// Gives the documents as views, whether they came in a separate sequence of the message or as an
// array in the body; the request must outlive `out`. A sequence named `field` wins, and the body
// is then not searched. An empty array gives an empty list, not an error. After an error `out` may
// hold the elements read before the bad one.
Error documentList(const Invocation& inv, std::string_view field, std::vector<DocView>& out) {
    out.clear();
    if (inv.sequences) {
        for (const auto& seq : *inv.sequences) {
            if (seq.identifier == field) {
                out = seq.docs;
                return Error::none();
            }
        }
    }
    bson_iter_t it;
    if (!findField(inv, field, it))
        return makeError(ErrorCode::IDLFailedToParse, "BSON field '" + std::string{inv.name} + "." + std::string{field} +
                                                          "' is missing but a required field");
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return wrongType(inv, field, bson_iter_type(&it), "type 'array'");
    const bson_value_t arr = *bson_iter_value(&it);
    bson_iter_t el;
    iterInit(&el, viewOf(arr));
    std::size_t index = 0;
    while (bson_iter_next(&el)) {
        // The position goes into the field name: for an insert whose `documents` is [{}, 5], the
        // error names 'insert.documents.1'.
        if (!BSON_ITER_HOLDS_DOCUMENT(&el))
            return wrongType(inv, std::string{field} + "." + std::to_string(index), bson_iter_type(&el), "type 'object'");
        const bson_value_t d = *bson_iter_value(&el);
        out.push_back(viewOf(d));
        ++index;
    }
    return Error::none();
}

// Appends to whatever `out` already holds, so a caller that wants a plain error reply starts from
// an empty document. The message may quote bytes from the request, hence the cleaning to valid
// UTF-8 that BSON strings require.
void appendErrorFields(bson_t* out, const Error& e) {
    bson_append_double(out, "ok", 2, 0.0);
    const std::string message = sanitizedUtf8(e.message);
    bson_append_utf8(out, "errmsg", 6, message.data(), static_cast<int>(message.size()));
    bson_append_int32(out, "code", 4, static_cast<std::int32_t>(e.code));
    const std::string name = codeName(e.code);
    bson_append_utf8(out, "codeName", 8, name.data(), static_cast<int>(name.size()));
}

// Opens two nested levels and leaves both open in `r`. Until endCursorReply closes them, append
// only to r.batch: libbson does not allow writing to a parent while its child is open.
void beginCursorReply(bson_t* reply, std::string_view batchName, CursorReply& r) {
    bson_append_document_begin(reply, "cursor", 6, &r.cursor);
    bson_append_array_begin(&r.cursor, batchName.data(), static_cast<int>(batchName.size()), &r.batch);
}

// Closes the inner level first, then adds the cursor's remaining fields. As `id` is only needed
// here, the caller can decide it once the batch is filled.
void endCursorReply(bson_t* reply, CursorReply& r, std::int64_t id, std::string_view ns) {
    bson_append_array_end(&r.cursor, &r.batch);
    bson_append_int64(&r.cursor, "id", 2, id);
    bson_append_utf8(&r.cursor, "ns", 2, ns.data(), static_cast<int>(ns.size()));
    bson_append_document_end(reply, &r.cursor);
}

}  // namespace docstore
