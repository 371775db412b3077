#include "keyOrder.hpp"

#include <algorithm>

#include "valueOrder.hpp"

namespace docstore {
namespace {

// <0, 0 or >0: where `v` stands against the probe.
int compareToProbe(const bson_value_t& v, const bson_value_t& probe, int bracketEdge) {
    if (bracketEdge == 0) return compareValues(v, probe);
    const int a = canonicalRank(v.value_type), b = canonicalRank(probe.value_type);
    if (a != b) return a < b ? -1 : 1;
    return bracketEdge < 0 ? 1 : -1;
}

}  // namespace

KeyOrder::Stored::Stored(const bson_value_t& v) { bson_value_copy(&v, &v_); }

KeyOrder::Stored::~Stored() {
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
        std::sort(plain.begin(), plain.end());
        for (std::size_t i = 0; i < plain.size();) {
            bson_value_t v{};
            v.value_type = t;
            if (t == BSON_TYPE_DATE_TIME)
                v.value.v_datetime = plain[i].first;
            else
                v.value.v_int64 = plain[i].first;
            auto at = keys_.emplace_hint(keys_.end(), std::piecewise_construct, std::forward_as_tuple(v),
                                         std::forward_as_tuple());
            std::size_t j = i;
            for (; j < plain.size() && plain[j].first == plain[i].first; ++j) at->second.add(plain[j].second);
            i = j;
        }
        return;
    }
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

void KeyOrder::rangeRuns(const KeyRange& range, std::vector<IdRun>& out) const {
    const bson_value_t& bracket = range.low ? *range.low : *range.high;
    const int rank = canonicalRank(bracket.value_type);
    auto it = !range.low           ? keys_.lower_bound(Probe{&bracket, -1})
              : range.lowInclusive ? keys_.lower_bound(Probe{&*range.low, 0})
                                   : keys_.upper_bound(Probe{&*range.low, 0});
    for (; it != keys_.end(); ++it) {
        const bson_value_t& v = it->first.value();
        if (canonicalRank(v.value_type) != rank) break;
        if (range.high) {
            const int c = compareValues(v, *range.high);
            if (c > 0 || (c == 0 && !range.highInclusive)) break;
        }
        it->second.appendRuns(out);
    }
}

}  // namespace docstore
