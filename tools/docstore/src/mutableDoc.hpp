// mutableDoc: a document opened for editing by the update operators. Only the
// documents along edited paths are expanded; everything else stays a view
// into the bytes it came from, which must outlive the MutableDoc.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "fieldPath.hpp"

namespace docstore {

// MongoDB's cap on the nulls one update may add to pad an array.
constexpr std::uint32_t kMaxArrayPadding = 1500000;

class MutableDoc {
public:
    explicit MutableDoc(DocView doc);
    MutableDoc();  // an empty document

    // Sets `path` to `value`, creating missing documents on the way and padding
    // arrays with nulls; an existing field keeps its place, a new one goes last.
    // PathNotViable when the path runs through a value that is not a container;
    // CannotBackfillArray beyond kMaxArrayPadding nulls, and
    // DocumentTooLargeAfterUpdate when the result would exceed kMaxDocumentBytes:
    // both found before anything grows.
    Error set(const FieldPath& path, const bson_value_t& value);
    // Removes the field at `path` (an array element becomes null); missing is a no-op.
    void unset(const FieldPath& path);
    // The value at `path` (no array traversal), or nullptr.
    const bson_value_t* get(const FieldPath& path);

    // The size in bytes build() will produce (arrays with non-canonical keys
    // in the original may make it a few bytes off).
    std::int64_t sizeEstimate() const { return size_; }

    // Writes the document out as BSON.
    BsonPtr build() const;

private:
    struct Field;
    struct Node {
        enum class Kind { Value, Document, Array, Removed } kind = Kind::Document;  // Removed: unset, not written
        bson_value_t value{};
        std::vector<Field> fields;  // array elements keep no key: their position is it
        // Positions of a wide document's fields by key, built on first use.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> byKey;
    };
    struct Field {
        std::string key;
        Node node;
    };

    static void expand(Node& n);
    static Node* child(Node& container, const std::string& key);
    static void append(Node& container, Field field);
    static std::int64_t nodeBytes(const Node& n);
    Error grow(std::int64_t bytes);
    static Error pathNotViable(const std::string& part, const std::string& key, const Node& n);
    static void write(const Node& n, bson_t* out);

    Node root_;
    std::int64_t size_ = 5;
};

}  // namespace docstore
