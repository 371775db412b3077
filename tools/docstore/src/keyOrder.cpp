/*
 * Keeps an index's values in a sorted map from each distinct value to the ids of its documents,
 * and works out which finds that order can answer. orderedPlan() turns a suitable sort and filter
 * into a KeyRange through readRange(), and span() turns a KeyRange into two map iterators, which
 * rangeRuns() and walk() go through. Lookups use a Probe, which points at a value without copying
 * it, or stands at the edge of a type bracket. build() replaces the whole map; add() and remove()
 * change single entries.
 */
#include "keyOrder.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "valueOrder.hpp"

namespace docstore {
namespace {

// <0, 0 or >0: where `v` stands against the probe.
int compareToProbe(const bson_value_t& v, const bson_value_t& probe, int bracketEdge) {
    if (bracketEdge == 0) return compareValues(v, probe);
    const int a = canonicalRank(v.value_type), b = canonicalRank(probe.value_type);
    if (a != b) return a < b ? -1 : 1;
    // An edge probe uses only the bracket of its value. With edge -1 at the number 5, even 3
    // compares above the probe, so lower_bound lands on the first number; with +1 every number
    // compares below it, and lower_bound lands on the first key past them.
    return bracketEdge < 0 ? 1 : -1;
}

}  // namespace

KeyOrder::Stored::Stored(const bson_value_t& v) { bson_value_copy(&v, &v_); }

KeyOrder::Stored::~Stored() {
    // A moved-from Stored is marked EOD, so the copied value is freed once, by its new owner.
    if (v_.value_type != BSON_TYPE_EOD) bson_value_destroy(&v_);
}

bool KeyOrder::Less::operator()(const Stored& a, const Stored& b) const {
    return compareValues(a.value(), b.value()) < 0;
}
bool KeyOrder::Less::operator()(const Stored& a, const Probe& b) const {
    return compareToProbe(a.value(), *b.value, b.bracketEdge) < 0;
}
bool KeyOrder::Less::operator()(const Probe& a, const Stored& b) const {
    return compareToProbe(b.value(), *a.value, a.bracketEdge) > 0;
}

void KeyOrder::build(std::vector<std::pair<bson_value_t, std::uint32_t>> entries) {
    keys_.clear();
    // Dates or whole numbers alone (a time or a height, the usual range keys)
    // sort as plain integers, several times faster than through compareValues.
    const auto scalar = [&](bson_type_t t) {
        return std::all_of(entries.begin(), entries.end(), [&](const auto& e) {
            const bson_type_t v = e.first.value_type;
            // int32 and int64 may mix, as both are widened to int64 below; a single double sends
            // the whole set to the general path.
            return t == BSON_TYPE_DATE_TIME ? v == BSON_TYPE_DATE_TIME : v == BSON_TYPE_INT32 || v == BSON_TYPE_INT64;
        });
    };
    for (const bson_type_t t : {BSON_TYPE_DATE_TIME, BSON_TYPE_INT64}) {
        if (entries.empty() || !scalar(t)) continue;
        std::vector<std::pair<std::int64_t, std::uint32_t>> plain;
        plain.reserve(entries.size());
        for (const auto& [v, id] : entries)
            plain.emplace_back(v.value_type == BSON_TYPE_DATE_TIME ? v.value.v_datetime
                               : v.value_type == BSON_TYPE_INT64   ? v.value.v_int64
                                                                   : v.value.v_int32,
                               id);
        entries = {};
        // Pairs sort by value, then id, so each list gets its ids ascending. From (5, 1), (5, 4),
        // (7, 2), key 5 gets ids 1 and 4, then i moves to 2 for key 7.
        std::sort(plain.begin(), plain.end());
        for (std::size_t i = 0; i < plain.size();) {
            bson_value_t v{};
            v.value_type = t;
            if (t == BSON_TYPE_DATE_TIME)
                v.value.v_datetime = plain[i].first;
            else
                v.value.v_int64 = plain[i].first;
            // Keys arrive in ascending order, so the end is the right hint and saves a search from
            // the root.
            auto at = keys_.emplace_hint(keys_.end(), std::piecewise_construct, std::forward_as_tuple(v),
                                         std::forward_as_tuple());
            std::size_t j = i;
            for (; j < plain.size() && plain[j].first == plain[i].first; ++j) at->second.add(plain[j].second);
            i = j;
        }
        return;
    }
    // The comparison sees only values; a stable sort keeps the ids, which come in ascending, in
    // that order within equal values.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return compareValues(a.first, b.first) < 0; });
    for (std::size_t i = 0; i < entries.size();) {
        auto at = keys_.emplace_hint(keys_.end(), std::piecewise_construct, std::forward_as_tuple(entries[i].first),
                                     std::forward_as_tuple());
        std::size_t j = i;
        for (; j < entries.size() && compareValues(entries[j].first, entries[i].first) == 0; ++j)
            at->second.add(entries[j].second);
        i = j;
    }
}

void KeyOrder::add(const bson_value_t& value, std::uint32_t id) {
    auto at = keys_.find(Probe{&value, 0});
    if (at == keys_.end())
        at = keys_.emplace(std::piecewise_construct, std::forward_as_tuple(value), std::forward_as_tuple()).first;
    at->second.add(id);
}

void KeyOrder::remove(const bson_value_t& value, std::uint32_t id) {
    auto at = keys_.find(Probe{&value, 0});
    if (at == keys_.end() || !at->second.remove(id)) return;
    if (at->second.empty()) keys_.erase(at);
}

void KeyOrder::renumber(const std::vector<std::uint32_t>& newIds) {
    for (auto& [value, ids] : keys_) ids.renumber(newIds);
}

std::pair<KeyOrder::Keys::const_iterator, KeyOrder::Keys::const_iterator> KeyOrder::span(const KeyRange& range) const {
    // Either bound can name the bracket, as both share one, but at least one must be set. A
    // missing bound is replaced by that bracket's edge: for {$gt: 5} over the keys 3, 5, 9 and
    // "a", first is 9 and last is "a".
    const bson_value_t& bracket = range.low ? *range.low : *range.high;
    const auto first = !range.low           ? keys_.lower_bound(Probe{&bracket, -1})
                       : range.lowInclusive ? keys_.lower_bound(Probe{&*range.low, 0})
                                            : keys_.upper_bound(Probe{&*range.low, 0});
    const auto last = !range.high           ? keys_.lower_bound(Probe{&bracket, 1})
                      : range.highInclusive ? keys_.upper_bound(Probe{&*range.high, 0})
                                            : keys_.lower_bound(Probe{&*range.high, 0});
    // A low bound above the high one leaves nothing between them.
    if (first == keys_.end() || (last != keys_.end() && compareValues(first->first.value(), last->first.value()) >= 0))
        return {first, first};
    // Here first comes before last, so a loop stepping forward from first reaches it. Without the
    // test above, {$gt: 5, $lt: 5} over the keys 5 and 9 would start at 9 and look for 5.
    return {first, last};
}

void KeyOrder::rangeRuns(const KeyRange& range, std::vector<IdRun>& out) const {
    const auto [first, last] = span(range);
    for (auto it = first; it != last; ++it) it->second.appendRuns(out);
}

namespace {

bool isNaN(const bson_value_t& v) {
    return (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) && std::isnan(numericValue(v));
}

// Reads {op: value, ...} of range operators into `range`; false for anything else.
bool readRange(const bson_value_t& operators, KeyRange& range) {
    if (operators.value_type != BSON_TYPE_DOCUMENT) return false;
    bson_iter_t it;
    if (!iterInit(&it, viewOf(operators))) return false;
    bool any = false;
    while (bson_iter_next(&it)) {
        const std::string_view op = iterKey(&it);
        const bson_value_t v = *bson_iter_value(&it);
        // Arrays and documents compare by MongoDB's rules for whole values,
        // which a field of them does not follow element by element; MinKey
        // and MaxKey bounds reach across brackets.
        if (v.value_type == BSON_TYPE_ARRAY || v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_REGEX ||
            v.value_type == BSON_TYPE_MINKEY || v.value_type == BSON_TYPE_MAXKEY)
            return false;
        if (op == "$gt" || op == "$gte") {
            if (range.low) return false;
            range.low = v;
            range.lowInclusive = op == "$gte";
        } else if (op == "$lt" || op == "$lte") {
            if (range.high) return false;
            range.high = v;
            range.highInclusive = op == "$lte";
        } else {
            return false;
        }
        any = true;
    }
    // span() takes the bracket from one bound only, so a pair like {$gte: 1, $lt: "a"} cannot be
    // expressed as one range.
    if (range.low && range.high && canonicalRank(range.low->value_type) != canonicalRank(range.high->value_type))
        return false;
    // A NaN bound matches NaN at most (NaN sorts below every number); the filter decides the rest.
    for (const auto* bound : {&range.low, &range.high}) {
        if (!*bound || !isNaN(**bound)) continue;
        // Copied first, because bound points into the range that the next line overwrites.
        const bson_value_t nan = **bound;
        range = KeyRange{nan, true, nan, true};
        break;
    }
    return any;
}

}  // namespace

std::optional<OrderedPlan> orderedPlan(DocView filter, DocView sort) {
    OrderedPlan plan;
    bson_iter_t it;
    if (!sort.data || !iterInit(&it, sort) || !bson_iter_next(&it)) return std::nullopt;
    plan.field = std::string(iterKey(&it));
    if (plan.field.empty() || plan.field.front() == '$' || plan.field.find('.') != std::string::npos) return std::nullopt;
    if (!BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
    const std::int64_t direction = bson_iter_as_int64(&it);
    if (direction != 1 && direction != -1) return std::nullopt;
    plan.direction = static_cast<int>(direction);
    // A second sort field would order the ties, which walk() gives by id instead.
    if (bson_iter_next(&it)) return std::nullopt;

    if (!filter.data || !iterInit(&it, filter)) return std::nullopt;
    if (!bson_iter_next(&it)) return plan;
    KeyRange range;
    // An equality such as {t: 5} is refused here, as its value is no document of operators. With
    // the sort {t: -1}, {t: {$gte: 10}} gives direction -1, an inclusive low of 10 and no high.
    if (iterKey(&it) != plan.field || !readRange(*bson_iter_value(&it), range)) return std::nullopt;
    if (bson_iter_next(&it)) return std::nullopt;
    plan.range = range;
    return plan;
}

}  // namespace docstore
