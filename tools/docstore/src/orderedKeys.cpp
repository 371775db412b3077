/*
 * Decides whether a find can be answered in index order, and keeps sorted the ids that such a find
 * walks. orderedPlan() accepts a filter and sort only in a narrow shape and otherwise returns
 * none. OrderedKeys holds ids in a set whose comparator reads each value back from the documents,
 * so a document must be erased here before it changes and inserted again afterwards. Documents
 * with an array on the field are only counted.
 */
#include "orderedKeys.hpp"

#include <string_view>

#include "valueOrder.hpp"

namespace docstore {

namespace {

// Reads {op: value, ...} of range operators into `bounds`; false for anything else.
bool readRange(const bson_value_t& operators, KeyBounds& bounds) {
    if (operators.value_type != BSON_TYPE_DOCUMENT) return false;
    bson_iter_t it;
    if (!iterInit(&it, viewOf(operators))) return false;
    bool any = false;
    while (bson_iter_next(&it)) {
        const std::string_view op = iterKey(&it);
        const bson_value_t v = *bson_iter_value(&it);
        // Arrays and documents compare by MongoDB's rules for whole values,
        // which a field of them does not follow element by element.
        if (v.value_type == BSON_TYPE_ARRAY || v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_REGEX)
            return false;
        if (op == "$gt" || op == "$gte") {
            // Two lower bounds, such as $gt and $gte together, are refused rather than narrowed to
            // one.
            if (bounds.lower) return false;
            bounds.lower = v;
            bounds.lowerInclusive = op == "$gte";
        } else if (op == "$lt" || op == "$lte") {
            if (bounds.upper) return false;
            bounds.upper = v;
            bounds.upperInclusive = op == "$lte";
        } else {
            return false;
        }
        any = true;
    }
    // bracketSide() looks at one bound only, so both must share a type bracket; $gt 1 with $lt "x"
    // is refused.
    if (bounds.lower && bounds.upper &&
        canonicalRank(bounds.lower->value_type) != canonicalRank(bounds.upper->value_type))
        return false;
    return any;
}

}  // namespace

std::optional<OrderedPlan> orderedPlan(DocView filter, DocView sort) {
    OrderedPlan plan;
    bson_iter_t it;
    if (!sort.data || !iterInit(&it, sort) || !bson_iter_next(&it)) return std::nullopt;
    plan.field = std::string(iterKey(&it));
    if (plan.field.empty() || plan.field.front() == '$' || plan.field.find('.') != std::string::npos) return std::nullopt;
    // Needed because bson_iter_as_int64() would also turn true into 1.
    if (!BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
    const std::int64_t direction = bson_iter_as_int64(&it);
    if (direction != 1 && direction != -1) return std::nullopt;
    plan.direction = static_cast<int>(direction);
    if (bson_iter_next(&it)) return std::nullopt;

    if (!filter.data || !iterInit(&it, filter)) return std::nullopt;
    if (!bson_iter_next(&it)) return plan;
    if (iterKey(&it) != plan.field || !readRange(*bson_iter_value(&it), plan.bounds)) return std::nullopt;
    if (bson_iter_next(&it)) return std::nullopt;
    return plan;
}

OrderedKeys::OrderedKeys(const HashIndex* index, const std::vector<OwnedDoc>* docs)
    : index_(index), docs_(docs), ids_(Less{this}) {
    rebuild();
}

bson_value_t OrderedKeys::valueOf(std::uint32_t id) const {
    IndexKey key;
    if (!index_->keyOf((*docs_)[id].view(), key)) return nullValue();
    return key.values[0];
}

bool OrderedKeys::Less::operator()(std::uint32_t a, std::uint32_t b) const {
    const int c = compareValues(keys->valueOf(a), keys->valueOf(b));
    // Ids break ties, so documents of equal value stay apart in the set instead of counting as
    // duplicates.
    return c != 0 ? c < 0 : a < b;
}

bool OrderedKeys::Less::operator()(std::uint32_t a, const Probe& p) const {
    const int c = compareValues(keys->valueOf(a), p.value);
    // Decides where a bound falls among equal values. With ids 4 and 7 both holding 5, side +1
    // puts the bound after 7, as $gt 5 or $lte 5 needs, and -1 puts it before 4, as $gte 5 or $lt
    // 5 needs.
    return c != 0 ? c < 0 : p.side > 0;
}

bool OrderedKeys::Less::operator()(const Probe& p, std::uint32_t b) const {
    const int c = compareValues(p.value, keys->valueOf(b));
    return c != 0 ? c < 0 : p.side < 0;
}

int OrderedKeys::bracketSide(std::uint32_t id, const KeyBounds& bounds) const {
    const bson_value_t* bound = bounds.lower ? &*bounds.lower : bounds.upper ? &*bounds.upper : nullptr;
    if (!bound) return 0;
    const int mine = canonicalRank(valueOf(id).value_type), theirs = canonicalRank(bound->value_type);
    return mine < theirs ? -1 : mine > theirs ? 1 : 0;
}

void OrderedKeys::insert(std::uint32_t id) {
    if (index_->isMultikey((*docs_)[id].view())) {
        ++arrays_;
        return;
    }
    ids_.insert(id);
}

void OrderedKeys::erase(std::uint32_t id) {
    // Has to give the same answer as it did in insert(), or arrays_ drifts and complete() with it.
    if (index_->isMultikey((*docs_)[id].view())) {
        --arrays_;
        return;
    }
    ids_.erase(id);
}

void OrderedKeys::rebuild() {
    // Clearing compares nothing, so ids that no longer match the renumbered documents do no harm
    // here.
    ids_.clear();
    arrays_ = 0;
    for (std::uint32_t id = 0; id < docs_->size(); ++id)
        if ((*docs_)[id]) insert(id);
}

}  // namespace docstore
