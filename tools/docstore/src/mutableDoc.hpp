// mutableDoc: a document opened for editing by the update operators. Only the
// documents along edited paths are expanded; everything else stays a view
// into the bytes it came from, which must outlive the MutableDoc.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "fieldPath.hpp"

namespace docstore {

class MutableDoc {
public:
    explicit MutableDoc(DocView doc);
    MutableDoc();  // an empty document

    // Sets `path` to `value`, creating missing documents on the way and padding
    // arrays with nulls; an existing field keeps its place, a new one goes last.
    // PathNotViable when the path runs through a value that is not a container.
    Error set(const FieldPath& path, const bson_value_t& value);
    // Removes the field at `path` (an array element becomes null); missing is a no-op.
    void unset(const FieldPath& path);
    // The value at `path` (no array traversal), or nullptr.
    const bson_value_t* get(const FieldPath& path);

    // Writes the document out as BSON.
    BsonPtr build() const;

private:
    struct Field;
    struct Node {
        enum class Kind { Value, Document, Array } kind = Kind::Document;
        bson_value_t value{};
        std::vector<Field> fields;
    };
    struct Field {
        std::string key;
        Node node;
    };

    static void expand(Node& n);
    static Node* child(Node& container, const std::string& key);
    static Error pathNotViable(const std::string& part, const std::string& key, const Node& n);
    static void write(const Node& n, bson_t* out);

    Node root_;
};

}  // namespace docstore
