/*
 * Turns a sort definition into field keys or a natural direction, then extracts and compares the
 * key values of documents. parse fills the object first; appendKey then adds one value per key, in
 * key order, and compareKeys walks two such runs side by side, so both must come from the same
 * SortOrder. The values view the documents, whose bytes have to stay in place while keys are
 * compared.
 */
#include "sortOrder.hpp"

#include <cstring>
#include <string>

#include "valueOrder.hpp"

namespace docstore {

Error SortOrder::parse(DocView definition, SortOrder& out) {
    out = SortOrder{};
    bson_iter_t it;
    if (!iterInit(&it, definition)) return makeError(ErrorCode::InvalidBSON, "invalid sort document");
    bool natural = false;
    while (bson_iter_next(&it)) {
        const std::string key{iterKey(&it)};
        const auto value = integralValue(&it);
        if (key == "$natural") {
            if (!value || (*value != 1 && *value != -1))
                return makeError(ErrorCode::BadValue, "$natural sort cannot be set to a value other than -1 or 1.");
            out.natural_ = static_cast<int>(*value);
            natural = true;
            continue;
        }
        // A document value is caught ahead of the integer test, so {score: {$meta: "textScore"}}
        // gets NotImplemented rather than BadSortOrder.
        if (BSON_ITER_HOLDS_DOCUMENT(&it))
            return makeError(ErrorCode::NotImplemented, "docstore does not support $meta sort keys");
        if (!value || (*value != 1 && *value != -1))
            return makeError(ErrorCode::BadSortOrder, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
        if (key.empty() || key[0] == '$')
            return makeError(ErrorCode::BadValue, "bad sort key '" + key + "'");
        FieldPath path = makeFieldPath(key);
        if (hasEmptyPart(path) || path.parts.size() > kMaxPathComponents)
            return makeError(ErrorCode::BadValue, "bad sort key '" + key + "'");
        out.keys_.push_back(Key{std::move(path), static_cast<int>(*value)});
    }
    // byFields() looks at the keys alone, so in a mix the $natural part would silently be lost.
    if (natural && !out.keys_.empty())
        return makeError(ErrorCode::NotImplemented, "docstore does not support $natural combined with other sort keys");
    return Error::none();
}

void SortOrder::appendKey(DocView doc, std::vector<bson_value_t>& out) const {
    for (const Key& k : keys_) {
        bson_value_t best{};
        bool have = false;
        visitPath(doc, k.path, [&](Reach r, const bson_value_t* v) {
            // The array as a whole is no candidate, only what is reached inside it: {a: [3, 1, 2]}
            // gives 1 ascending and 3 descending.
            if (r == Reach::WholeArray) return false;
            // A missing field competes as null, so such a document still gets a key value.
            const bson_value_t candidate = r == Reach::Missing ? nullValue() : *v;
            if (!have) {
                best = candidate;
                have = true;
            } else {
                const int c = compareValues(candidate, best);
                if ((k.direction > 0 && c < 0) || (k.direction < 0 && c > 0)) best = candidate;
            }
            return false;
        });
        if (!have) {
            // Only an empty array was reached: it sorts below null.
            std::memset(&best, 0, sizeof best);
            best.value_type = BSON_TYPE_UNDEFINED;
        }
        out.push_back(best);
    }
}

int SortOrder::compareKeys(const bson_value_t* a, const bson_value_t* b) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const int c = compareValues(a[i], b[i]);
        if (c != 0) return c * keys_[i].direction;
    }
    return 0;
}

}  // namespace docstore
