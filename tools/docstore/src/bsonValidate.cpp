/*
 * Checks raw bytes for sound BSON structure and for valid UTF-8, and reports the first problem
 * with its offset or, for nesting, the limit. validateBson walks the bytes in one loop, keeps the
 * open documents on a vector instead of the call stack, and moves on only after checking that the
 * next piece fits. checkUtf8 comes second: it reads elements by their sizes alone, which needs
 * bytes that validateBson has passed. checkNameUtf8 stands apart and tests a single name.
 */
#include "bsonValidate.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "bsonDoc.hpp"

namespace docstore {
namespace {

Error invalid(std::size_t offset, const char* what) {
    return makeError(ErrorCode::InvalidBSON, "invalid BSON at offset " + std::to_string(offset) + ": " + what);
}

// Length of a BSON string (int32 length, bytes, NUL) starting at `pos`, or 0 when malformed.
std::size_t stringSpan(const std::uint8_t* data, std::size_t pos, std::size_t end) {
    // The subtraction is unsigned, so pos must not be past end. A valid span is at least 5, which
    // leaves 0 free to mean malformed.
    if (end - pos < 4) return 0;
    const std::int32_t l = readInt32(data + pos);
    // The length counts the NUL, so 1 is the least. Testing l < 1 first keeps a negative length
    // from turning huge in the cast. For "hi", l is 3 and the span is 7.
    if (l < 1 || static_cast<std::size_t>(l) > end - pos - 4) return 0;
    if (data[pos + 4 + static_cast<std::size_t>(l) - 1] != 0) return 0;
    return 4 + static_cast<std::size_t>(l);
}

// Length of a cstring (including its NUL) starting at `pos`, or 0 when unterminated.
std::size_t cstringSpan(const std::uint8_t* data, std::size_t pos, std::size_t end) {
    const void* nul = std::memchr(data + pos, 0, end - pos);
    if (!nul) return 0;
    // The NUL is counted, so an empty string gives 1 and cannot be mistaken for the 0 of an
    // unterminated one.
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (data + pos)) + 1;
}

}  // namespace

Error validateBson(const std::uint8_t* data, std::size_t available, int maxDepth) {
    if (available < 5) return invalid(0, "document shorter than 5 bytes");
    const std::int32_t total = readInt32(data);
    // total may be smaller than available: bytes after the document are left unread.
    if (total < 5 || static_cast<std::size_t>(total) > available) return invalid(0, "bad document length");
    if (data[total - 1] != 0) return invalid(static_cast<std::size_t>(total) - 1, "missing document terminator");

    std::vector<std::size_t> ends;  // offset of the terminating NUL of each open document
    ends.push_back(static_cast<std::size_t>(total) - 1);
    std::size_t pos = 4;
    while (!ends.empty()) {
        const std::size_t end = ends.back();
        // Each advance is bounded by end, so pos lands on it exactly and equality is enough.
        // Stepping over the NUL puts pos at the parent's next element. For an empty document pos
        // and end are both 4, and one pop ends the loop.
        if (pos == end) {
            ++pos;
            ends.pop_back();
            continue;
        }
        const std::uint8_t type = data[pos++];
        // The search stops short of end, so the document's own terminator cannot pass for the end
        // of a name.
        const std::size_t keyLen = cstringSpan(data, pos, end);
        if (keyLen == 0) return invalid(pos, "unterminated field name");
        pos += keyLen;
        const std::size_t room = end - pos;
        // Leaves pos alone on failure, so that the error gives the offset where the value starts.
        auto fixed = [&](std::size_t n) -> bool {
            if (room < n) return false;
            pos += n;
            return true;
        };
        switch (type) {
            case BSON_TYPE_DOUBLE:
            case BSON_TYPE_DATE_TIME:
            case BSON_TYPE_TIMESTAMP:
            case BSON_TYPE_INT64:
                if (!fixed(8)) return invalid(pos, "truncated value");
                break;
            case BSON_TYPE_INT32:
                if (!fixed(4)) return invalid(pos, "truncated value");
                break;
            case BSON_TYPE_DECIMAL128:
                if (!fixed(16)) return invalid(pos, "truncated value");
                break;
            case BSON_TYPE_OID:
                if (!fixed(12)) return invalid(pos, "truncated value");
                break;
            case BSON_TYPE_BOOL:
                if (room < 1 || data[pos] > 1) return invalid(pos, "bad boolean");
                ++pos;
                break;
            case BSON_TYPE_NULL:
            case BSON_TYPE_UNDEFINED:
            case BSON_TYPE_MINKEY:
            case BSON_TYPE_MAXKEY:
                break;
            case BSON_TYPE_UTF8:
            case BSON_TYPE_CODE:
            case BSON_TYPE_SYMBOL: {
                const std::size_t n = stringSpan(data, pos, end);
                if (n == 0) return invalid(pos, "bad string");
                pos += n;
                break;
            }
            case BSON_TYPE_DOCUMENT:
            case BSON_TYPE_ARRAY: {
                if (room < 5) return invalid(pos, "truncated document");
                const std::int32_t l = readInt32(data + pos);
                if (l < 5 || static_cast<std::size_t>(l) > room) return invalid(pos, "bad document length");
                if (data[pos + static_cast<std::size_t>(l) - 1] != 0) return invalid(pos, "missing document terminator");
                // ends already counts the outermost document, so with a limit of 200 the 201st
                // level is refused.
                if (static_cast<int>(ends.size()) >= maxDepth)
                    return makeError(ErrorCode::Overflow,
                                     "BSON nesting exceeds the limit of " + std::to_string(maxDepth) + " levels");
                ends.push_back(pos + static_cast<std::size_t>(l) - 1);
                // Only the length field is passed here; the loop then reads the nested elements
                // until pos reaches the end just pushed.
                pos += 4;
                break;
            }
            case BSON_TYPE_BINARY: {
                if (room < 5) return invalid(pos, "truncated binary");
                const std::int32_t l = readInt32(data + pos);
                if (l < 0 || static_cast<std::size_t>(l) > room - 5) return invalid(pos, "bad binary length");
                // The old subtype repeats its length inside the payload: with l of 10 the inner
                // field must be 6. Testing l < 4 first makes sure that the inner field lies within
                // the payload.
                if (data[pos + 4] == BSON_SUBTYPE_BINARY_DEPRECATED &&
                    (l < 4 || readInt32(data + pos + 5) != l - 4))
                    return invalid(pos, "bad old-style binary length");
                pos += 5 + static_cast<std::size_t>(l);
                break;
            }
            case BSON_TYPE_REGEX: {
                const std::size_t a = cstringSpan(data, pos, end);
                if (a == 0) return invalid(pos, "bad regex");
                const std::size_t b = cstringSpan(data, pos + a, end);
                if (b == 0) return invalid(pos, "bad regex options");
                pos += a + b;
                break;
            }
            case BSON_TYPE_DBPOINTER: {
                const std::size_t n = stringSpan(data, pos, end);
                if (n == 0 || end - pos - n < 12) return invalid(pos, "bad dbpointer");
                pos += n + 12;
                break;
            }
            case BSON_TYPE_CODEWSCOPE: {
                // The least size is 14: total length (4), code length (4), the code's NUL (1) and
                // an empty scope document (5).
                if (room < 14) return invalid(pos, "truncated code with scope");
                const std::int32_t l = readInt32(data + pos);
                if (l < 14 || static_cast<std::size_t>(l) > room) return invalid(pos, "bad code with scope length");
                const std::size_t scopeEnd = pos + static_cast<std::size_t>(l);
                // Bounded by this element's own end rather than the document's, so that the code
                // string cannot run past it.
                const std::size_t n = stringSpan(data, pos + 4, scopeEnd);
                if (n == 0) return invalid(pos, "bad code with scope string");
                const std::size_t scope = pos + 4 + n;
                if (scopeEnd - scope < 5) return invalid(pos, "bad code with scope document");
                const std::int32_t sl = readInt32(data + scope);
                // The scope has to fill the element exactly. It is then walked like a nested
                // document and counts towards the depth, and popping it leaves pos at scopeEnd,
                // where the next element starts.
                if (sl < 5 || scope + static_cast<std::size_t>(sl) != scopeEnd || data[scopeEnd - 1] != 0)
                    return invalid(pos, "bad code with scope document");
                if (static_cast<int>(ends.size()) >= maxDepth)
                    return makeError(ErrorCode::Overflow,
                                     "BSON nesting exceeds the limit of " + std::to_string(maxDepth) + " levels");
                ends.push_back(scopeEnd - 1);
                pos = scope + 4;
                break;
            }
            default: return invalid(pos, "unknown element type");
        }
    }
    return Error::none();
}

namespace {

// Most names and strings are ASCII, which is valid UTF-8: it is passed over
// eight bytes at a time, and libbson judges the rest from the first other byte.
bool utf8(const char* s, std::size_t n) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    // A word with a high bit set stops this loop before i moves, so the byte loop below finds the
    // exact byte, and also covers a tail of under eight. Starting libbson there is sound because
    // each byte before it is a whole character. In eight ASCII letters followed by C3 A9, libbson
    // sees only the last two bytes.
    for (std::uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, s + i, 8);
        if (w & kHighBits) break;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return bson_utf8_validate(s + i, n - i, /*allow_null=*/true);
    return true;
}

// False at the first field name or string that is not UTF-8; `offset` is
// where its element starts. The elements are read by their sizes alone, as
// validateBson has checked them.
bool allUtf8(DocView doc, std::size_t base, std::size_t& offset);

// Element `e` of `doc` (whose first byte is at `base` of the outermost one).
bool elementUtf8(DocView doc, const RawElement& e, std::size_t base, std::size_t& offset) {
    // Set before the checks, so on failure it names the offending element. A nested document
    // overwrites it with the offset of its own element, still counted from the outermost document.
    offset = base + e.at;
    const auto* value = doc.data + e.valueAt;
    if (!utf8(e.key.data(), e.key.size())) return false;
    // The 5 are the length field and the NUL: "hi" has a valueLen of 7 and 2 bytes to test.
    if (e.type == BSON_TYPE_UTF8) return utf8(reinterpret_cast<const char*>(value) + 4, e.valueLen - 5);
    // The recursion goes no deeper than the nesting limit that validateBson enforced.
    if (e.type == BSON_TYPE_DOCUMENT || e.type == BSON_TYPE_ARRAY)
        return allUtf8(DocView{value, static_cast<std::uint32_t>(e.valueLen)}, base + e.valueAt, offset);
    return true;
}

bool allUtf8(DocView doc, std::size_t base, std::size_t& offset) {
    bool ok = true;
    // The assignment both stops the walk at the first failure and keeps the result for the return.
    walkElements(doc, [&](const RawElement& e) { return ok = elementUtf8(doc, e, base, offset); });
    return ok;
}

Error notUtf8(std::size_t offset) {
    return makeError(ErrorCode::InvalidBSON, "invalid UTF-8 in a field name or string at offset " +
                                                 std::to_string(offset) + " of the document");
}

}  // namespace

Error checkUtf8(DocView doc) {
    std::size_t offset = 0;
    if (allUtf8(doc, 0, offset)) return Error::none();
    return notUtf8(offset);
}

Error checkUtf8(const DocFields& doc) {
    // With more elements than DocFields holds, the loop below would miss the rest, so the whole
    // document is walked instead.
    if (!doc.whole()) return checkUtf8(doc.doc());
    std::size_t offset = 0;
    for (const RawElement& e : doc)
        if (!elementUtf8(doc.doc(), e, 0, offset)) return notUtf8(offset);
    return Error::none();
}

Error checkNameUtf8(std::string_view what, std::string_view name) {
    // Unlike strings inside documents, a name may not contain a NUL either. The message quotes the
    // name through sanitizedUtf8 so that the error text itself stays valid UTF-8.
    if (bson_utf8_validate(name.data(), name.size(), /*allow_null=*/false)) return Error::none();
    return makeError(ErrorCode::InvalidNamespace,
                     "Invalid " + std::string{what} + " name: '" + sanitizedUtf8(name) + "' is not valid UTF-8");
}

}  // namespace docstore
