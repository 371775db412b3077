// fieldPath: dotted paths ("a.b.0") and the values they reach in a document,
// with MongoDB's array rule: a step that meets an array applies to the array's
// documents (and, when numeric, also picks the element at that position).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bsonDoc.hpp"

namespace docstore {

// Paths with more components than this are refused.
constexpr std::size_t kMaxPathComponents = 200;

struct FieldPath {
    std::string dotted;
    std::vector<std::string> parts;
};

// Splits `dotted` at dots; parts may be empty (callers decide whether that is allowed).
FieldPath makeFieldPath(std::string_view dotted);
bool hasEmptyPart(const FieldPath& path);

// True when `part` is a canonical array position ("0", "12", not "01").
bool isArrayIndex(std::string_view part, std::uint32_t& index);

// How a visited value was reached.
enum class Reach {
    Missing,       // a branch of the path found nothing
    Value,         // the path ends at this value, which is not an array
    WholeArray,    // the path ends at this array (its elements follow as ArrayElement)
    ArrayElement,  // an element of an array the path ends at
};

namespace detail {

template <class F>
bool visitValue(const bson_value_t& v, const std::vector<std::string>& parts, std::size_t i, F& f);

template <class F>
bool visitDoc(DocView doc, const std::vector<std::string>& parts, std::size_t i, F& f) {
    bson_iter_t it;
    if (!iterInit(&it, doc) || !findKey(&it, parts[i]))
        return f(Reach::Missing, nullptr);
    const bson_value_t v = *bson_iter_value(&it);
    return visitValue(v, parts, i, f);
}

template <class F>
bool visitArray(DocView arr, const std::vector<std::string>& parts, std::size_t i, F& f) {
    std::uint32_t want = 0;
    const bool numeric = isArrayIndex(parts[i], want);
    bool any = false;
    bson_iter_t it;
    if (!iterInit(&it, arr)) return f(Reach::Missing, nullptr);
    for (std::uint32_t n = 0; bson_iter_next(&it); ++n) {
        const bson_value_t e = *bson_iter_value(&it);
        if (numeric && n == want) {
            any = true;
            if (visitValue(e, parts, i, f)) return true;
        }
        if (e.value_type == BSON_TYPE_DOCUMENT) {
            any = true;
            if (visitDoc(viewOf(e), parts, i, f)) return true;
        }
    }
    return any ? false : f(Reach::Missing, nullptr);
}

template <class F>
bool visitValue(const bson_value_t& v, const std::vector<std::string>& parts, std::size_t i, F& f) {
    if (i + 1 == parts.size()) {
        if (v.value_type != BSON_TYPE_ARRAY) return f(Reach::Value, &v);
        if (f(Reach::WholeArray, &v)) return true;
        bson_iter_t it;
        if (!iterInit(&it, viewOf(v))) return false;
        while (bson_iter_next(&it)) {
            const bson_value_t e = *bson_iter_value(&it);
            if (f(Reach::ArrayElement, &e)) return true;
        }
        return false;
    }
    if (v.value_type == BSON_TYPE_DOCUMENT) return visitDoc(viewOf(v), parts, i + 1, f);
    if (v.value_type == BSON_TYPE_ARRAY) return visitArray(viewOf(v), parts, i + 1, f);
    return f(Reach::Missing, nullptr);
}

}  // namespace detail

// Calls `f(Reach, const bson_value_t*)` for every value `path` reaches in
// `doc` (nullptr with Reach::Missing); `f` returns true to stop the walk.
// Returns true when `f` stopped it.
template <class F>
bool visitPath(DocView doc, const FieldPath& path, F&& f) {
    return detail::visitDoc(doc, path.parts, 0, f);
}

// The single value at `path` when no step crosses an array: Found with the
// value, Missing, or ThroughArray when an array lies on the way or at the end.
enum class PathValue { Found, Missing, ThroughArray };
PathValue plainValue(DocView doc, const FieldPath& path, bson_value_t& out);

}  // namespace docstore
