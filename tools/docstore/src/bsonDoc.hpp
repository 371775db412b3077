// bsonDoc: ownership and small reading helpers over libbson. Nothing here
// throws; documents handed to these helpers have passed validateBson().
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace docstore {

struct BsonDeleter {
    void operator()(bson_t* b) const { bson_destroy(b); }
};
// MongoDB's limit on a stored document.
constexpr std::uint32_t kMaxDocumentBytes = 16 * 1024 * 1024;

// A heap bson_t that can be moved around (a stack bson_t cannot be).
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
inline BsonPtr newBson() { return BsonPtr{bson_new()}; }

inline std::uint32_t readUint32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the machines we run on are little-endian, like BSON
}
inline std::int32_t readInt32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Bytes of one BSON document that someone else owns.
struct DocView {
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
};
inline DocView viewOf(const bson_t* b) { return DocView{bson_get_data(b), b->len}; }
inline DocView viewOf(const bson_value_t& v) { return DocView{v.value.v_doc.data, v.value.v_doc.data_len}; }

// Document bytes in one exact-size malloc block: one pointer per document.
class OwnedDoc {
public:
    OwnedDoc() = default;
    static OwnedDoc copyOf(DocView v) {
        OwnedDoc d;
        d.p_.reset(static_cast<std::uint8_t*>(std::malloc(v.len)));
        if (d.p_) std::memcpy(d.p_.get(), v.data, v.len);
        return d;
    }
    static OwnedDoc copyOf(const bson_t* b) { return copyOf(viewOf(b)); }

    explicit operator bool() const { return p_ != nullptr; }
    const std::uint8_t* data() const { return p_.get(); }
    std::uint32_t size() const { return readUint32(p_.get()); }
    DocView view() const { return DocView{p_.get(), size()}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> p_;
};

// A read-only bson_t over `v`'s bytes, for libbson calls that want one.
inline bool initStatic(bson_t* out, DocView v) { return bson_init_static(out, v.data, v.len); }

inline bool iterInit(bson_iter_t* it, DocView v) { return bson_iter_init_from_data(it, v.data, v.len); }

// Truthiness the way MongoDB reads flags: false, 0, null and missing are false.
bool isTruthy(const bson_iter_t* it);

bool isNumber(bson_type_t t);
// The value of a number that is a whole number fitting in int64, else nothing.
std::optional<std::int64_t> integralValue(const bson_iter_t* it);

// The key of the element under `it`, without a strlen.
inline std::string_view iterKey(const bson_iter_t* it) {
    return std::string_view{bson_iter_key(it), bson_iter_key_len(it)};
}

// Advances `it` to the element named exactly `key` (empty names included).
inline bool findKey(bson_iter_t* it, std::string_view key) {
    while (bson_iter_next(it)) {
        if (bson_iter_key_len(it) == key.size() && std::memcmp(bson_iter_key(it), key.data(), key.size()) == 0)
            return true;
    }
    return false;
}

// Bytes of the value of an element of `type` at `v`, `room` bytes before its
// document's end, from its type and length fields alone (no libbson);
// kUnsoundElement when it cannot fit or the type is unknown.
constexpr std::size_t kUnsoundElement = static_cast<std::size_t>(-1);
std::size_t elementValueBytes(std::uint8_t type, const std::uint8_t* v, std::size_t room);

// One top-level element as walkElements reads it: offsets into the document.
struct RawElement {
    std::uint8_t type;
    std::string_view key;
    std::size_t at;        // the type byte
    std::size_t valueAt;   // the value, after the key's NUL
    std::size_t valueLen;  // bytes of the value
};

// Calls `fn(const RawElement&)` for each top-level element of `doc` in order
// until it returns false, reading each by its sizes alone, without the
// checks of bson_iter_next: `doc` must be sound BSON (it passed validateBson
// or libbson built it); the walk ends early at anything that does not fit.
template <class Fn>
void walkElements(DocView doc, Fn&& fn) {
    if (doc.len < 5) return;
    const std::uint8_t* d = doc.data;
    const std::size_t end = doc.len - 1;  // the document's terminating NUL
    for (std::size_t pos = 4; pos < end;) {
        const char* key = reinterpret_cast<const char*>(d + pos + 1);
        const std::size_t room = end - pos - 1;
        std::size_t keyLen = 0;  // names are short: a loop beats a call
        while (keyLen < room && key[keyLen] != 0) ++keyLen;
        if (keyLen == room) return;
        RawElement e{d[pos], {key, keyLen}, pos, 0, 0};
        e.valueAt = pos + 2 + e.key.size();
        e.valueLen = elementValueBytes(e.type, d + e.valueAt, end - e.valueAt);
        if (e.valueLen == kUnsoundElement || !fn(e)) return;
        pos = e.valueAt + e.valueLen;
    }
}

// Points `it` at the element of `doc` that walkElements reads at `at`.
bool iterAt(DocView doc, const RawElement& e, bson_iter_t* it);

// The value of element `e` of `doc` as bson_iter_value gives it: strings,
// numbers, dates, ObjectIds, null, documents and arrays read straight from
// the bytes, the other types through an iterator. False when libbson
// refuses the element.
bool elementValue(DocView doc, const RawElement& e, bson_value_t& out);

// The first top-level element of `doc` named exactly `key`, found by
// walkElements (`doc` must be sound BSON). False when there is none.
bool findElement(DocView doc, std::string_view key, RawElement& out);

// The top-level elements of one document, read in one walk, so that the keys
// of all of a collection's indexes cost one pass over a new document rather
// than one each. The first kHeld elements are kept; a name not among them in
// a longer document is sought in the rest as findElement would.
class DocFields {
public:
    explicit DocFields(DocView doc);
    DocFields(const DocFields&) = delete;
    DocFields& operator=(const DocFields&) = delete;

    DocView doc() const { return doc_; }
    // True when elements() holds every element of the document.
    bool whole() const { return whole_; }
    const RawElement* begin() const { return elements_.data(); }
    const RawElement* end() const { return elements_.data() + count_; }
    // The first element named exactly `key`, as findElement finds it.
    bool find(std::string_view key, RawElement& out) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (elements_[i].key == key) {
                out = elements_[i];
                return true;
            }
        }
        return !whole_ && findElement(doc_, key, out);
    }

private:
    static constexpr std::size_t kHeld = 32;
    DocView doc_;
    std::array<RawElement, kHeld> elements_;
    std::size_t count_ = 0;
    bool whole_ = true;  // every element of the document is among elements_
};

// Points `it` at the top-level element of `doc` named exactly `key`, found
// by walkElements (`doc` must be sound BSON). False when there is none.
bool seekKey(DocView doc, std::string_view key, bson_iter_t* it);

// Relaxed extended JSON of a document or of one value, for messages.
std::string toJson(DocView doc);
std::string valueToJson(const bson_value_t& v);
// "{ key: value }" as MongoDB writes it in duplicate-key and type messages.
std::string keyValueText(std::string_view key, const bson_value_t& v);

std::string_view typeName(bson_type_t t);

// The bytes `v` takes as an element's value in a document (type and key excluded).
std::size_t valueBytes(const bson_value_t& v);

// `text` with every byte that is not part of valid UTF-8 written as \xHH, so
// that messages quoting client bytes stay decodable by every driver.
std::string sanitizedUtf8(std::string_view text);

}  // namespace docstore
