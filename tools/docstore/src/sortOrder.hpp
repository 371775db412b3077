// sortOrder: find's `sort`, either {$natural: 1|-1} (insertion order, or its
// reverse) or field keys ordered by MongoDB's BSON order. An array field sorts
// by its smallest element ascending and its largest descending.
#pragma once

#include <bson/bson.h>

#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "fieldPath.hpp"

namespace docstore {

class SortOrder {
public:
    static Error parse(DocView definition, SortOrder& out);

    bool byFields() const { return !keys_.empty(); }
    // 1 for natural order, -1 for its reverse; meaningful when !byFields().
    int naturalDirection() const { return natural_; }
    std::size_t keyCount() const { return keys_.size(); }

    // Appends the sort key of `doc` (keyCount() values viewing `doc`) to `out`.
    void appendKey(DocView doc, std::vector<bson_value_t>& out) const;
    // <0, 0, >0 for two keys from appendKey, directions applied.
    int compareKeys(const bson_value_t* a, const bson_value_t* b) const;

private:
    struct Key {
        FieldPath path;
        int direction = 1;
    };
    std::vector<Key> keys_;
    int natural_ = 1;
};

}  // namespace docstore
