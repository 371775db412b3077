// keyOrder: the values one index holds on its first field, in MongoDB's
// order, each with the ids of its documents ascending, for range reads
// ({field: {$gte: x, $lt: y}}). An index makes it on its first range read
// and keeps it up to date from then on (see HashIndex::keyOrder).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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

    std::map<Stored, PostingList, Less> keys_;
};

}  // namespace docstore
