// orderedKeys: the documents of a single-field index in the order of the
// field's value (MongoDB's order, ties in natural order), kept beside the
// index's hash table. A find that sorts by the field and bounds it at most
// by a range is answered from here: from the first value in the range, one
// document after another, so a small limit reads a few documents whatever
// the collection's size. Keys are not copied: they are read back from the
// documents. A descending sort reads the order backwards, so documents of one
// value come in reverse natural order then, as from MongoDB's index read
// backwards. Not thread-safe: the catalog's lock guards every call.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bsonDoc.hpp"
#include "hashIndex.hpp"

namespace docstore {

// A range of one field's values, as {field: {$gt/$gte/$lt/$lte: v}} gives it.
struct KeyBounds {
    std::optional<bson_value_t> lower, upper;  // views into the filter
    bool lowerInclusive = true, upperInclusive = true;
};

// The field, direction and bounds of a find that orderedKeys can answer: a
// sort on one field (1 or -1) and a filter that is empty or holds only range
// operators on that same field. None for any other find.
struct OrderedPlan {
    std::string field;
    int direction = 1;
    KeyBounds bounds;
};
std::optional<OrderedPlan> orderedPlan(DocView filter, DocView sort);

class OrderedKeys {
public:
    // `index` has one field; both it and `docs` outlive this.
    OrderedKeys(const HashIndex* index, const std::vector<OwnedDoc>* docs);
    OrderedKeys(const OrderedKeys&) = delete;
    OrderedKeys& operator=(const OrderedKeys&) = delete;

    const HashIndex* index() const { return index_; }
    // REQUIRES: `id` holds the document to file under its present key.
    void insert(std::uint32_t id);
    // REQUIRES: `id` still holds the document it was inserted with.
    void erase(std::uint32_t id);
    // Files every live document again (after the record array was renumbered).
    void rebuild();
    // False while a document has an array on the field: such a document has
    // no one place in the order, so finds take the general path.
    bool complete() const { return arrays_ == 0; }

    // Calls fn(id) for each document whose value lies within `bounds` (and
    // in the bounds' type bracket), in value order (`direction` 1) or its
    // reverse; `fn` returns false to stop.
    template <class Fn>
    void walk(const KeyBounds& bounds, int direction, Fn&& fn) const;

private:
    struct Probe {
        bson_value_t value;
        int side;  // -1: before every document of the value, +1: after
    };
    struct Less {
        using is_transparent = void;
        const OrderedKeys* keys;
        bool operator()(std::uint32_t a, std::uint32_t b) const;
        bool operator()(std::uint32_t a, const Probe& p) const;
        bool operator()(const Probe& p, std::uint32_t b) const;
    };
    bson_value_t valueOf(std::uint32_t id) const;
    // <0, 0 or >0 as the type bracket of `id`'s value lies below, at or above the bounds'.
    int bracketSide(std::uint32_t id, const KeyBounds& bounds) const;

    const HashIndex* index_;
    const std::vector<OwnedDoc>* docs_;
    std::set<std::uint32_t, Less> ids_;
    std::size_t arrays_ = 0;
};

template <class Fn>
void OrderedKeys::walk(const KeyBounds& bounds, int direction, Fn&& fn) const {
    auto first = bounds.lower ? ids_.lower_bound(Probe{*bounds.lower, bounds.lowerInclusive ? -1 : 1}) : ids_.begin();
    auto last = bounds.upper ? ids_.lower_bound(Probe{*bounds.upper, bounds.upperInclusive ? 1 : -1}) : ids_.end();
    if (first == ids_.end() || (last != ids_.end() && !Less{this}(*first, *last))) return;
    // A bound compares only within its type bracket: the documents of other
    // brackets before it are passed over, and the first one after it ends the walk.
    auto visit = [&](std::uint32_t id) {
        const int side = bracketSide(id, bounds) * direction;
        if (side < 0) return true;
        return side == 0 && fn(id);
    };
    if (direction > 0) {
        for (auto it = first; it != last; ++it)
            if (!visit(*it)) return;
    } else {
        for (auto it = last; it != first;) {
            --it;
            if (!visit(*it)) return;
        }
    }
}

}  // namespace docstore
