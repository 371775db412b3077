/*
 * Turns a find projection into a tree of path components, then copies documents through it.
 * Compiling walks the definition once, settles whether it includes or excludes, and marks the end
 * of each path as a leaf; _id is held apart as a flag, since it may go against the mode of the
 * other fields. Applying walks a document and the tree side by side and appends as it goes, so the
 * output follows the document's field order, not the definition's. A projection must have compiled
 * without error before it is applied.
 */
#include "projection.hpp"

#include <vector>

#include "fieldPath.hpp"

namespace docstore {

Error Projection::compile(DocView definition, Projection& out) {
    out = Projection{};
    bson_iter_t it;
    if (!iterInit(&it, definition)) return makeError(ErrorCode::InvalidBSON, "invalid projection document");
    int mode = 0;  // 1 inclusion, -1 exclusion, 0 not yet known
    std::string firstPath;
    while (bson_iter_next(&it)) {
        const std::string key{iterKey(&it)};
        const bson_type_t t = bson_iter_type(&it);
        if (t != BSON_TYPE_BOOL && !isNumber(t))
            return makeError(ErrorCode::NotImplemented,
                             "docstore supports only 0/1 projections; field '" + key + "' is not one");
        if (key.empty() || key[0] == '$' || key.find(".$") != std::string::npos || key.back() == '$')
            return makeError(ErrorCode::NotImplemented, "docstore does not support the projection path '" + key + "'");
        const bool include = isTruthy(&it);
        // _id does not set the mode, so {_id: 0, a: 1} is a valid inclusion. If it is given twice,
        // the last value counts.
        if (key == "_id") {
            out.includeId_ = include;
            out.identity_ = false;
            continue;
        }
        const FieldPath path = makeFieldPath(key);
        if (hasEmptyPart(path) || path.parts.size() > kMaxPathComponents)
            return makeError(ErrorCode::BadValue, "bad projection path '" + key + "'");
        const int want = include ? 1 : -1;
        if (mode != 0 && mode != want) {
            return makeError(ErrorCode::ProjectionMixed,
                             std::string{"Cannot do "} + (include ? "inclusion" : "exclusion") + " on field " + key +
                                 " in " + (mode == 1 ? "inclusion" : "exclusion") + " projection");
        }
        mode = want;
        Node* n = &out.root_;
        for (std::size_t i = 0; i < path.parts.size(); ++i) {
            // A leaf on the way down means a shorter path came first: after "a", the path "a.b"
            // stops here at node a.
            if (n->leaf)
                return makeError(ErrorCode::ProjectionPathCollision, "Path collision at " + key);
            auto& child = n->children[path.parts[i]];
            if (!child) child = std::make_unique<Node>();
            n = child.get();
        }
        // The opposite order is caught here: after "a.b", the path "a" ends on a node with
        // children. A repeated path ends on its own leaf and is refused too.
        if (n->leaf || !n->children.empty())
            return makeError(ErrorCode::ProjectionPathCollision, "Path collision at " + key);
        n->leaf = true;
        out.identity_ = false;
    }
    // With only _id given, {_id: 1} is an inclusion of _id alone and {_id: 0} an exclusion.
    if (mode == 0) mode = (!out.identity_ && out.includeId_) ? 1 : -1;
    // An empty definition ends up as an exclusion, but identity_ is still true, so apply copies
    // the document whole.
    out.inclusion_ = mode == 1;
    return Error::none();
}

namespace {

// Appends the container `key` of type `t` to `out`, filled by `fill(child)`.
template <class Fill>
void appendContainer(bson_t* out, std::string_view key, bson_type_t t, Fill fill) {
    // Between begin and end, `out` may be appended to only through `child`.
    bson_t child;
    if (t == BSON_TYPE_DOCUMENT) {
        bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child);
        fill(&child);
        bson_append_document_end(out, &child);
    } else {
        bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child);
        fill(&child);
        bson_append_array_end(out, &child);
    }
}

bool isContainer(bson_type_t t) { return t == BSON_TYPE_DOCUMENT || t == BSON_TYPE_ARRAY; }

}  // namespace

void Projection::apply(DocView doc, bson_t* out) const {
    bson_iter_t it;
    if (!iterInit(&it, doc)) return;
    if (identity_) {
        while (bson_iter_next(&it)) bson_append_iter(out, nullptr, 0, &it);
        return;
    }
    project(root_, doc, out, /*isArray=*/false, /*top=*/true);
}

void Projection::project(const Node& n, DocView doc, bson_t* out, bool isArray, bool top) const {
    bson_iter_t it;
    if (!iterInit(&it, doc)) return;
    std::uint32_t index = 0;
    while (bson_iter_next(&it)) {
        const bson_type_t t = bson_iter_type(&it);
        const bson_value_t v = *bson_iter_value(&it);
        if (isArray) {
            // Array elements: containers are projected with the same node;
            // scalars stay in an exclusion and drop out of an inclusion.
            if (!isContainer(t) && inclusion_) continue;
            // Only kept elements take an index, so the keys have no gaps: including "a.b" turns a:
            // [5, {b: 1}] into a: [{b: 1}], with key 0.
            char buf[16];
            const char* key;
            const std::size_t klen = bson_uint32_to_string(index++, &key, buf, sizeof buf);
            if (!isContainer(t)) {
                bson_append_value(out, key, static_cast<int>(klen), &v);
                continue;
            }
            appendContainer(out, {key, klen}, t, [&](bson_t* c) { project(n, viewOf(v), c, t == BSON_TYPE_ARRAY, false); });
            continue;
        }
        const std::string_view key = iterKey(&it);
        // Only the outermost _id obeys the flag; in nested documents it is a field like the
        // others.
        if (top && key == "_id") {
            if (includeId_) bson_append_iter(out, nullptr, 0, &it);
            continue;
        }
        auto found = n.children.find(key);
        if (found == n.children.end()) {
            if (!inclusion_) bson_append_iter(out, nullptr, 0, &it);
            continue;
        }
        const Node& c = *found->second;
        if (c.leaf) {
            if (inclusion_) bson_append_iter(out, nullptr, 0, &it);
            continue;
        }
        // The path goes deeper than the value: for a: 5, including "a.b" drops a, while excluding
        // "a.b" keeps it.
        if (!isContainer(t)) {
            if (!inclusion_) bson_append_iter(out, nullptr, 0, &it);
            continue;
        }
        // The container is written even if nothing in it survives: including "a.b" turns a: {c: 1}
        // into a: {}.
        appendContainer(out, key, t, [&](bson_t* child) { project(c, viewOf(v), child, t == BSON_TYPE_ARRAY, false); });
    }
}

}  // namespace docstore
