/*
 * Splits dotted paths into parts and follows them through embedded documents. plainValue takes one
 * step per part and gives up as soon as it meets an array, leaving array handling to the visitPath
 * templates. Values it returns point into the document it was given.
 */
#include "fieldPath.hpp"

namespace docstore {

FieldPath makeFieldPath(std::string_view dotted) {
    FieldPath p;
    p.dotted = std::string{dotted};
    std::size_t start = 0;
    // A part is added even when it is empty: "a..b" gives "a", "", "b", and "" gives one empty
    // part. `parts` therefore has at least one entry, which visitDoc relies on when it reads
    // parts[0].
    for (;;) {
        const std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) {
            p.parts.emplace_back(dotted.substr(start));
            break;
        }
        p.parts.emplace_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return p;
}

bool hasEmptyPart(const FieldPath& path) {
    for (const auto& part : path.parts)
        if (part.empty()) return true;
    return false;
}

bool isArrayIndex(std::string_view part, std::uint32_t& index) {
    // Nine digits reach at most 999999999, so `v` cannot overflow. `index` is written only on
    // success.
    if (part.empty() || part.size() > 9) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    std::uint32_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    index = v;
    return true;
}

PathValue plainValue(DocView doc, const FieldPath& path, bson_value_t& out) {
    DocView cur = doc;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        RawElement e;
        if (!findElement(cur, path.parts[i], e)) return PathValue::Missing;
        // Tested before the check for the last part, so an array at the end of the path also gives
        // ThroughArray.
        if (e.type == BSON_TYPE_ARRAY) return PathValue::ThroughArray;
        if (i + 1 == path.parts.size()) return elementValue(cur, e, out) ? PathValue::Found : PathValue::Missing;
        if (e.type != BSON_TYPE_DOCUMENT) return PathValue::Missing;
        // Steps into the embedded document by viewing its bytes within `cur`, without a copy.
        cur = DocView{cur.data + e.valueAt, static_cast<std::uint32_t>(e.valueLen)};
    }
    return PathValue::Missing;
}

}  // namespace docstore
