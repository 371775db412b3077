// keyOrder: the values one index holds on its first field, in MongoDB's
// order, each with the ids of its documents ascending. It serves two reads:
// a range ({field: {$gte: x, $lt: y}}) answered in natural order, as the
// runs of the values within it merged by id; and a find sorted by the field
// (bounded at most by a range of it), answered in the field's order from the
// first value in range, ties in natural order, so a small limit reads a few
// documents whatever the collection's size. A descending sort reads the
// order backwards, so documents of one value come in reverse natural order
// then, as from MongoDB's index read backwards. An index makes it on its
// first read of either kind and keeps it up to date from then on (see
// HashIndex::keyOrder).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bsonDoc.hpp"
#include "idRuns.hpp"
#include "postingList.hpp"

namespace docstore {

// The values a range read wants: above `low` and below `high` (each
// inclusive or not), within the type bracket of the bound(s). At least one
// bound is set; both are of one bracket.
struct KeyRange {
    std::optional<bson_value_t> low;
    bool lowInclusive = true;
    std::optional<bson_value_t> high;
    bool highInclusive = true;
};

// The field, direction and range of a find that a KeyOrder can answer in
// order: a sort on one field (1 or -1) and a filter that is empty or holds
// only range operators on that same field, both bounds of one bracket and
// neither MinKey nor MaxKey (which reach across brackets). None for any
// other find. The range's values are views into the filter.
struct OrderedPlan {
    std::string field;
    int direction = 1;
    std::optional<KeyRange> range;  // none: every value
};
std::optional<OrderedPlan> orderedPlan(DocView filter, DocView sort);

class KeyOrder {
public:
    KeyOrder() = default;
    KeyOrder(const KeyOrder&) = delete;
    KeyOrder& operator=(const KeyOrder&) = delete;

    // From (value, id) pairs in ascending id order; values are views that
    // need to last only for the call. O(n log n).
    void build(std::vector<std::pair<bson_value_t, std::uint32_t>> entries);
    // O(log keys) each.
    void add(const bson_value_t& value, std::uint32_t id);
    void remove(const bson_value_t& value, std::uint32_t id);
    void renumber(const std::vector<std::uint32_t>& newIds);

    // Appends the runs of every value within `range`, O(log keys + runs).
    // Valid until the order next changes.
    void rangeRuns(const KeyRange& range, std::vector<IdRun>& out) const;

    // Calls fn(id) for each document whose value lies within `range` (every
    // value when none), in value order (`direction` 1) or its reverse, ids of
    // one value ascending (descending when reversed); `fn` returns false to
    // stop. O(log keys) to the first, then O(1) a document.
    template <class Fn>
    void walk(const std::optional<KeyRange>& range, int direction, Fn&& fn) const;

private:
    // A value copied out of its document, so that the order owns its keys.
    class Stored {
    public:
        explicit Stored(const bson_value_t& v);
        Stored(Stored&& o) noexcept : v_(o.v_) { o.v_.value_type = BSON_TYPE_EOD; }
        Stored(const Stored&) = delete;
        Stored& operator=(const Stored&) = delete;
        Stored& operator=(Stored&&) = delete;
        ~Stored();
        const bson_value_t& value() const { return v_; }

    private:
        bson_value_t v_;
    };
    // A place in the order: at a value, or before or after a whole bracket.
    struct Probe {
        const bson_value_t* value;
        int bracketEdge;  // 0 at the value; -1 before its bracket; +1 after it
    };
    struct Less {
        using is_transparent = void;
        bool operator()(const Stored& a, const Stored& b) const;
        bool operator()(const Stored& a, const Probe& b) const;
        bool operator()(const Probe& a, const Stored& b) const;
    };

    using Keys = std::map<Stored, PostingList, Less>;
    // The values within `range`, as [first, last).
    std::pair<Keys::const_iterator, Keys::const_iterator> span(const KeyRange& range) const;

    Keys keys_;
};

template <class Fn>
void KeyOrder::walk(const std::optional<KeyRange>& range, int direction, Fn&& fn) const {
    auto [first, last] = range ? span(*range) : std::pair{keys_.begin(), keys_.end()};
    std::vector<IdRun> runs;
    // False once `fn` asked to stop.
    auto visit = [&](const PostingList& ids) {
        runs.clear();
        ids.appendRuns(runs);
        IdRunWalk walk{runs, direction, std::nullopt};
        while (const auto id = walk.next())
            if (!fn(*id)) return false;
        return true;
    };
    if (direction > 0) {
        for (auto it = first; it != last; ++it)
            if (!visit(it->second)) return;
    } else {
        for (auto it = last; it != first;) {
            --it;
            if (!visit(it->second)) return;
        }
    }
}

}  // namespace docstore
