/*
 * Checks a document's _id and brings the document into the form in which it is stored.
 * normalizeForInsert has a quick overload for elements that are read already; whenever its
 * conditions do not hold it hands over to the general overload, which either accepts the bytes as
 * they are or builds a new document. Both apply checkIdType and refuse a second top-level _id. The
 * result is a view, so the input or `rebuilt`, whichever it refers to, must outlive it.
 */
#include "documentId.hpp"

#include <string>

namespace docstore {

Error checkIdType(const bson_value_t& id) {
    switch (id.value_type) {
        case BSON_TYPE_ARRAY:
        case BSON_TYPE_REGEX:
        case BSON_TYPE_UNDEFINED:
            return makeError(ErrorCode::InvalidIdField,
                             "The '_id' value cannot be of type " + std::string{typeName(id.value_type)});
        default: return Error::none();
    }
}

bool idOf(DocView doc, bson_value_t& out) {
    bson_iter_t it;
    if (!iterInit(&it, doc)) return false;
    if (!findKey(&it, "_id")) return false;
    // The value is copied out because the iterator is local, but strings and embedded documents in
    // it still point into `doc`, which must stay alive as long as `out` is used.
    out = *bson_iter_value(&it);
    return true;
}

Error normalizeForInsert(const DocFields& in, BsonPtr& rebuilt, DocView& out) {
    // The common case from the elements alone: _id first and only there.
    if (!in.whole() || in.begin() == in.end() || in.begin()->key != "_id")
        return normalizeForInsert(in.doc(), rebuilt, out);
    bson_value_t id;
    // A value that cannot be read here is left to the general overload, which decides on the
    // error.
    if (!elementValue(in.doc(), *in.begin(), id)) return normalizeForInsert(in.doc(), rebuilt, out);
    if (Error e = checkIdType(id); !e.ok()) return e;
    for (const RawElement* e = in.begin() + 1; e != in.end(); ++e)
        if (e->key == "_id") return makeError(ErrorCode::BadValue, "can't have multiple _id fields in one document");
    out = in.doc();
    return Error::none();
}

Error normalizeForInsert(DocView in, BsonPtr& rebuilt, DocView& out) {
    bson_iter_t it;
    if (!iterInit(&it, in)) return makeError(ErrorCode::InvalidBSON, "invalid document");
    // An empty document fails this test too and goes on to the rebuild, where it receives a
    // generated _id as its one field.
    if (bson_iter_next(&it) && iterKey(&it) == "_id") {
        // Already first; a second _id later in the document is refused.
        const bson_value_t id = *bson_iter_value(&it);
        if (Error e = checkIdType(id); !e.ok()) return e;
        std::size_t ids = 0;  // the elements named _id, the first included
        // The callback turns false at the second _id, since a count of two is enough to refuse the
        // document.
        walkElements(in, [&](const RawElement& e) { return e.key != "_id" || ++ids < 2; });
        if (ids > 1) return makeError(ErrorCode::BadValue, "can't have multiple _id fields in one document");
        out = in;
        return Error::none();
    }
    bson_iter_t find;
    iterInit(&find, in);
    // From here the document is rebuilt with _id in front and the other fields in their old order:
    // {a: 1, _id: 5, b: 2} becomes {_id: 5, a: 1, b: 2}.
    rebuilt = newBson();
    bool hasId = findKey(&find, "_id");
    if (hasId) {
        const bson_value_t id = *bson_iter_value(&find);
        if (Error e = checkIdType(id); !e.ok()) return e;
        bson_append_value(rebuilt.get(), "_id", 3, &id);
        // The search goes on from the _id just found, so a hit here is a duplicate.
        if (findKey(&find, "_id"))
            return makeError(ErrorCode::BadValue, "can't have multiple _id fields in one document");
    } else {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        bson_append_oid(rebuilt.get(), "_id", 3, &oid);
    }
    // A fresh pass from the start copies the rest, skipping _id because it has been appended
    // above.
    iterInit(&it, in);
    while (bson_iter_next(&it)) {
        if (iterKey(&it) == "_id") continue;
        bson_append_iter(rebuilt.get(), nullptr, 0, &it);
    }
    out = viewOf(rebuilt.get());
    return Error::none();
}

}  // namespace docstore
