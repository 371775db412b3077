/*
 * Turns an update argument into a plan, either a whole replacement or a list of single-path
 * actions sorted by path, and produces the document that results from it. parse must succeed
 * first; after that apply works on an existing document, while buildUpsert starts from the
 * equality conditions of the filter. Both run operator updates through applyActions and end in
 * checkUpdatedDocument, so size, structure and UTF-8 are checked on the finished bytes. The plan
 * keeps views into the argument given to parse, which therefore has to outlive it.
 */
#include "updatePlan.hpp"

#include <algorithm>
#include <string>

#include "bsonValidate.hpp"
#include "documentId.hpp"
#include "mutableDoc.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {


bool startsWithDollar(std::string_view s) { return !s.empty() && s[0] == '$'; }

// Path order of MongoDB 5.0+: part by part, numbers numerically, names bytewise.
bool pathLess(const FieldPath& a, const FieldPath& b) {
    const std::size_t n = std::min(a.parts.size(), b.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = 0, y = 0;
        // Two array indexes compare as numbers, so "a.2" goes before "a.10", which bytewise order
        // would reverse. Equal indexes leave the decision to the later parts.
        if (isArrayIndex(a.parts[i], x) && isArrayIndex(b.parts[i], y)) {
            if (x != y) return x < y;
            continue;
        }
        if (a.parts[i] != b.parts[i]) return a.parts[i] < b.parts[i];
    }
    // The shared parts are equal here, so the shorter path goes first: "a" before "a.b". The
    // conflict checks that follow the sorts build on a prefix preceding its extensions.
    return a.parts.size() < b.parts.size();
}

// Equal paths count as prefixes too, which is how the same path given twice is found. Whole parts
// are compared: "a" is a prefix of "a.b" but not of "ab".
bool isPrefix(const FieldPath& a, const FieldPath& b) {
    if (a.parts.size() > b.parts.size()) return false;
    for (std::size_t i = 0; i < a.parts.size(); ++i)
        if (a.parts[i] != b.parts[i]) return false;
    return true;
}

// `out` is filled before the later checks run, so it may be used only when the result is ok.
// applyActions reads the first part of a path without testing for one and relies on the empty path
// being refused here.
Error checkUpdatePath(std::string_view dotted, FieldPath& out) {
    if (dotted.empty()) return makeError(ErrorCode::EmptyFieldName, "An empty update path is not valid.");
    out = makeFieldPath(dotted);
    if (hasEmptyPart(out))
        return makeError(ErrorCode::EmptyFieldName, "The update path '" + std::string{dotted} +
                                                        "' contains an empty field name, which is not allowed.");
    if (out.parts.size() > kMaxPathComponents) return makeError(ErrorCode::BadValue, "update path has too many parts");
    // A dollar at the start of any part is refused, so "a.$.b" fails as a whole instead of
    // creating a field named "$".
    for (const auto& part : out.parts)
        if (startsWithDollar(part))
            return makeError(ErrorCode::NotImplemented,
                             "docstore does not support positional update paths: '" + std::string{dotted} + "'");
    return Error::none();
}

// Keeps real operators that are not implemented apart from misspelt ones: "$push" is answered with
// NotImplemented, "$psh" with FailedToParse from unknownModifier.
bool isKnownUnsupportedModifier(std::string_view op) {
    static constexpr std::string_view known[] = {"$min",  "$max",      "$mul",   "$rename", "$currentDate",
                                                 "$push", "$pushAll",  "$addToSet", "$pop", "$pull",
                                                 "$pullAll", "$bit"};
    return std::find(std::begin(known), std::end(known), op) != std::end(known);
}

Error unknownModifier(std::string_view key) {
    return makeError(ErrorCode::FailedToParse,
                     "Unknown modifier: " + std::string{key} +
                         ". Expected a valid update modifier or pipeline-style update specified as an array");
}

bson_value_t makeInt32(std::int32_t v) {
    bson_value_t r = nullValue();
    r.value_type = BSON_TYPE_INT32;
    r.value.v_int32 = v;
    return r;
}
bson_value_t makeInt64(std::int64_t v) {
    bson_value_t r = nullValue();
    r.value_type = BSON_TYPE_INT64;
    r.value.v_int64 = v;
    return r;
}
bson_value_t makeDouble(double v) {
    bson_value_t r = nullValue();
    r.value_type = BSON_TYPE_DOUBLE;
    r.value.v_double = v;
    return r;
}

// a + b with MongoDB's widening: int32 overflows into int64; an int64
// overflow is an error (`overflowed` set), not a rounded double.
Error addNumbers(const bson_value_t& a, const bson_value_t& b, bson_value_t& out, bool& overflowed) {
    overflowed = false;
    // Decimals are tested before doubles, so a decimal plus a double is refused as well instead of
    // being added as a double.
    if (a.value_type == BSON_TYPE_DECIMAL128 || b.value_type == BSON_TYPE_DECIMAL128)
        return makeError(ErrorCode::NotImplemented, "docstore does not support $inc on decimal values");
    if (a.value_type == BSON_TYPE_DOUBLE || b.value_type == BSON_TYPE_DOUBLE) {
        out = makeDouble(static_cast<double>(numericValue(a) + numericValue(b)));
        return Error::none();
    }
    const std::int64_t x = a.value_type == BSON_TYPE_INT32 ? a.value.v_int32 : a.value.v_int64;
    const std::int64_t y = b.value_type == BSON_TYPE_INT32 ? b.value.v_int32 : b.value.v_int64;
    std::int64_t sum = 0;
    // An overflow is returned as success with the flag set and `out` untouched. The caller must
    // test `overflowed` before it uses the sum; it also has the document's _id, which the error
    // text needs.
    if (__builtin_add_overflow(x, y, &sum)) {
        overflowed = true;
        return Error::none();
    }
    // Only two int32 operands whose sum still fits give an int32: 2147483647 + 1 becomes the int64
    // 2147483648. If either operand is an int64 the result stays int64, however small it is.
    if (a.value_type == BSON_TYPE_INT32 && b.value_type == BSON_TYPE_INT32 && sum >= INT32_MIN && sum <= INT32_MAX)
        out = makeInt32(static_cast<std::int32_t>(sum));
    else
        out = makeInt64(sum);
    return Error::none();
}

// A number as MongoDB's arithmetic messages write it: "(NumberLong)9223372036854775807".
std::string typedNumberText(const bson_value_t& v) {
    if (v.value_type == BSON_TYPE_INT32) return "(NumberInt)" + std::to_string(v.value.v_int32);
    if (v.value_type == BSON_TYPE_INT64) return "(NumberLong)" + std::to_string(v.value.v_int64);
    return valueToJson(v);
}

}  // namespace

// The size is tested first, so an oversized document is turned away before its bytes are walked,
// and checkUtf8 runs only on bytes that validateBson accepted.
Error checkUpdatedDocument(DocView doc) {
    if (doc.len > kMaxDocumentBytes)
        return makeError(ErrorCode::DocumentTooLargeAfterUpdate,
                         "Resulting document after update is larger than " + std::to_string(kMaxDocumentBytes));
    if (Error e = validateBson(doc.data, doc.len); !e.ok()) return e;
    return checkUtf8(doc);
}

Error UpdatePlan::parse(const bson_value_t& u, UpdatePlan& out) {
    out = UpdatePlan{};
    if (u.value_type == BSON_TYPE_ARRAY)
        return makeError(ErrorCode::NotImplemented, "docstore does not support pipeline-style updates");
    if (u.value_type != BSON_TYPE_DOCUMENT)
        return makeError(ErrorCode::FailedToParse, "Update argument must be either an object or an array");
    bson_iter_t it;
    iterInit(&it, viewOf(u));
    // The first key alone decides the form. {} has none and so is a replacement by an empty
    // document; {a: 1, $set: {}} is a replacement that fails on its second key, and {$set: {}, a:
    // 1} is an operator update that fails on "a".
    if (!bson_iter_next(&it) || !startsWithDollar(iterKey(&it))) {
        // A replacement: no field of it may be an operator.
        out.replacement_ = true;
        out.replacementDoc_ = viewOf(u);
        iterInit(&it, viewOf(u));
        while (bson_iter_next(&it)) {
            const std::string_view key = iterKey(&it);
            if (startsWithDollar(key))
                return makeError(ErrorCode::DollarPrefixedFieldName,
                                 "The dollar ($) prefixed field '" + std::string{key} + "' in '" + std::string{key} +
                                     "' is not allowed in the context of an update's replacement document. Consider "
                                     "using an aggregation pipeline with $replaceWith.");
        }
        return Error::none();
    }
    iterInit(&it, viewOf(u));
    while (bson_iter_next(&it)) {
        const std::string_view key = iterKey(&it);
        Op op;
        if (key == "$set") op = Op::Set;
        else if (key == "$unset") op = Op::Unset;
        else if (key == "$inc") op = Op::Inc;
        else if (key == "$setOnInsert") op = Op::SetOnInsert;
        else if (isKnownUnsupportedModifier(key))
            return makeError(ErrorCode::NotImplemented, "docstore does not support the update operator " + std::string{key});
        else
            return unknownModifier(key);
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
            const bson_value_t v = *bson_iter_value(&it);
            return makeError(ErrorCode::FailedToParse,
                             "Modifiers operate on fields but we found type " + std::string{typeName(v.value_type)} +
                                 " instead. For example: {$mod: {<field>: ...}} not {" + std::string{key} + ": " +
                                 valueToJson(v) + "}");
        }
        const bson_value_t operand = *bson_iter_value(&it);
        bson_iter_t field;
        iterInit(&field, viewOf(operand));
        while (bson_iter_next(&field)) {
            // The action holds a shallow copy of the iterator's value: strings and subdocuments
            // still point into the update argument. The path is filled by the check on the next
            // line, before the action is stored.
            Action a{op, {}, *bson_iter_value(&field)};
            if (Error e = checkUpdatePath(iterKey(&field), a.path); !e.ok()) return e;
            if (op == Op::Inc && !isNumber(a.value.value_type))
                return makeError(ErrorCode::TypeMismatch, "Cannot increment with non-numeric argument: " +
                                                              keyValueText(a.path.dotted, a.value));
            out.actions_.push_back(std::move(a));
        }
    }
    // Actions later run in this path order, not in the order they were written, across all
    // operators together.
    std::stable_sort(out.actions_.begin(), out.actions_.end(),
                     [](const Action& a, const Action& b) { return pathLess(a.path, b.path); });
    // After the sort a path is compared with its neighbour only. {$set: {a: 1}, $inc: {"a.b": 2}}
    // gives "a" followed by "a.b" and is refused, since the outcome would depend on which one ran
    // first.
    for (std::size_t i = 1; i < out.actions_.size(); ++i) {
        const Action& a = out.actions_[i - 1];
        const Action& b = out.actions_[i];
        if (isPrefix(a.path, b.path))
            return makeError(ErrorCode::ConflictingUpdateOperators,
                             "Updating the path '" + b.path.dotted + "' would create a conflict at '" + a.path.dotted + "'");
    }
    return Error::none();
}

// Stops at the first error and leaves `doc` with the earlier actions applied, so the caller must
// drop it then. `oldId` may be null, either on insert or when the old document has no _id.
Error UpdatePlan::applyActions(MutableDoc& doc, bool inserting, const bson_value_t* oldId) const {
    for (const Action& a : actions_) {
        // This skip comes before the _id test, so {$setOnInsert: {_id: 7}} does not make an update
        // of an existing document fail.
        if (a.op == Op::SetOnInsert && !inserting) continue;
        // On an existing document, setting _id to an equal value is passed over and anything else
        // is refused: $unset, $inc even by 0, and paths below it such as "_id.x". When inserting,
        // the update may still choose the _id.
        if (!inserting && a.path.parts[0] == "_id") {
            const bool sameId = a.path.parts.size() == 1 && (a.op == Op::Set || a.op == Op::SetOnInsert) && oldId &&
                                valuesEqual(*oldId, a.value);
            if (sameId) continue;
            return makeError(ErrorCode::ImmutableField,
                             "Performing an update on the path '_id' would modify the immutable field '_id'");
        }
        switch (a.op) {
            case Op::Set:
            case Op::SetOnInsert:
                if (Error e = doc.set(a.path, a.value); !e.ok()) return e;
                break;
            case Op::Unset: doc.unset(a.path); break;
            case Op::Inc: {
                const bson_value_t* cur = doc.get(a.path);
                bson_value_t sum;
                if (!cur) {
                    // A missing field takes the operand itself, with its numeric type kept, so
                    // {$inc: {n: 5}} creates n as 5. A field that is present but null is not
                    // missing and fails in the next branch.
                    sum = a.value;
                } else if (!isNumber(cur->value_type)) {
                    const std::string idText = oldId ? keyValueText("_id", *oldId) : std::string{"{}"};
                    return makeError(ErrorCode::TypeMismatch,
                                     "Cannot apply $inc to a value of non-numeric type. " + idText + " has the field '" +
                                         a.path.parts.back() + "' of non-numeric type " +
                                         std::string{typeName(cur->value_type)});
                } else {
                    bool overflowed = false;
                    if (Error e = addNumbers(*cur, a.value, sum, overflowed); !e.ok()) return e;
                    if (overflowed) {
                        const std::string idText = oldId ? "{_id: " + valueToJson(*oldId) + "}" : std::string{"{}"};
                        return makeError(ErrorCode::BadValue, "Failed to apply $inc operations to current value (" +
                                                                  typedNumberText(*cur) + ") for document " + idText);
                    }
                }
                if (Error e = doc.set(a.path, sum); !e.ok()) return e;
                break;
            }
        }
    }
    return Error::none();
}

// The result must be checked before `out` is used, because some errors are returned after `out`
// has been filled, wholly or in part.
Error UpdatePlan::apply(DocView old, BsonPtr& out) const {
    bson_value_t oldId;
    const bool hasId = idOf(old, oldId);
    if (replacement_) {
        // Works out the final size before anything is copied. The 5 is one type byte plus "_id"
        // and its terminator. {a: 1} with an int32 takes 12 bytes; an old int32 _id adds 5 + 4,
        // giving 21. An _id given in the replacement is subtracted, as it is not copied.
        std::int64_t bytes = replacementDoc_.len + (hasId ? 5 + static_cast<std::int64_t>(valueBytes(oldId)) : 0);
        bson_value_t givenId;
        if (idOf(replacementDoc_, givenId)) bytes -= 5 + static_cast<std::int64_t>(valueBytes(givenId));
        if (bytes > static_cast<std::int64_t>(kMaxDocumentBytes))
            return makeError(ErrorCode::DocumentTooLargeAfterUpdate,
                             "Resulting document after update is larger than " + std::to_string(kMaxDocumentBytes));
        out = newBson();
        // The old _id is written first, whatever its position in the replacement.
        if (hasId) bson_append_value(out.get(), "_id", 3, &oldId);
        bson_iter_t it;
        iterInit(&it, replacementDoc_);
        while (bson_iter_next(&it)) {
            if (iterKey(&it) == "_id") {
                const bson_value_t id = *bson_iter_value(&it);
                // A replacement may repeat the _id but not change it, nor bring one to a document
                // that has none. The repeated field is then skipped, since the old value is
                // already in `out` and a second copy would duplicate the key.
                if (!hasId || !valuesEqual(id, oldId))
                    return makeError(ErrorCode::ImmutableField,
                                     "After applying the update, the (immutable) field '_id' was found to have been "
                                     "altered to _id: " + valueToJson(id));
                continue;
            }
            bson_append_iter(out.get(), nullptr, 0, &it);
        }
        return checkUpdatedDocument(viewOf(out.get()));
    }
    MutableDoc doc{old};
    if (Error e = applyActions(doc, /*inserting=*/false, hasId ? &oldId : nullptr); !e.ok()) return e;
    out = doc.build();
    return checkUpdatedDocument(viewOf(out.get()));
}

namespace {

// Adds the equality parts of `filter` (and of its $and members) to `seeds`.
Error collectSeeds(DocView filter, std::vector<std::pair<FieldPath, bson_value_t>>& seeds, int depth) {
    // Bounds the recursion through nested $and. Conditions nested deeper are not an error; they
    // just contribute no values to the new document.
    if (depth > 100) return Error::none();
    bson_iter_t it;
    if (!iterInit(&it, filter)) return Error::none();
    while (bson_iter_next(&it)) {
        const std::string_view key = iterKey(&it);
        const bson_value_t v = *bson_iter_value(&it);
        if (key == "$and" && v.value_type == BSON_TYPE_ARRAY) {
            bson_iter_t el;
            iterInit(&el, viewOf(v));
            while (bson_iter_next(&el)) {
                if (!BSON_ITER_HOLDS_DOCUMENT(&el)) continue;
                const bson_value_t sub = *bson_iter_value(&el);
                if (Error e = collectSeeds(viewOf(sub), seeds, depth + 1); !e.ok()) return e;
            }
            continue;
        }
        // Other top-level operators, $or among them, do not fix a field to one value and so seed
        // nothing.
        if (startsWithDollar(key)) continue;
        bool isOps = false;
        if (v.value_type == BSON_TYPE_DOCUMENT) {
            bson_iter_t first;
            iterInit(&first, viewOf(v));
            // As in parse, the first key decides: {a: {$gt: 3}} holds operators, while {a: {b: 1}}
            // and {a: {}} are equality with a whole subdocument.
            isOps = bson_iter_next(&first) && startsWithDollar(iterKey(&first));
        }
        if (!isOps) {
            seeds.emplace_back(makeFieldPath(key), v);
            continue;
        }
        bson_iter_t op;
        iterInit(&op, viewOf(v));
        while (bson_iter_next(&op)) {
            const std::string_view name = iterKey(&op);
            if (name == "$eq") {
                seeds.emplace_back(makeFieldPath(key), *bson_iter_value(&op));
            } else if (name == "$in" && BSON_ITER_HOLDS_ARRAY(&op)) {
                const bson_value_t arr = *bson_iter_value(&op);
                bson_iter_t el;
                iterInit(&el, viewOf(arr));
                if (bson_iter_next(&el)) {
                    // A copy of the iterator looks ahead, so `el` stays on the first element. Only
                    // a list of exactly one counts as equality: {a: {$in: [7]}} seeds a with 7,
                    // while {$in: [7, 8]} and an empty list seed nothing.
                    bson_iter_t more = el;
                    if (!bson_iter_next(&more)) seeds.emplace_back(makeFieldPath(key), *bson_iter_value(&el));
                }
            }
        }
    }
    return Error::none();
}

}  // namespace

// The seeds view the filter's bytes, so the filter has to stay alive during the call. `out` is
// assigned only near the end, but a failing final check still leaves it set.
Error UpdatePlan::buildUpsert(DocView filter, BsonPtr& out) const {
    std::vector<std::pair<FieldPath, bson_value_t>> seeds;
    if (Error e = collectSeeds(filter, seeds, 0); !e.ok()) return e;
    BsonPtr draft;
    if (replacement_) {
        draft = newBson();
        bson_value_t id;
        // For a replacement the filter supplies at most the _id, and only if the replacement has
        // none of its own; its other equality conditions are dropped. It is appended ahead of the
        // replacement's fields.
        if (!idOf(replacementDoc_, id)) {
            for (const auto& [path, v] : seeds)
                if (path.parts.size() == 1 && path.parts[0] == "_id") bson_append_value(draft.get(), "_id", 3, &v);
        }
        bson_iter_t it;
        iterInit(&it, replacementDoc_);
        while (bson_iter_next(&it)) bson_append_iter(draft.get(), nullptr, 0, &it);
    } else {
        std::stable_sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) { return pathLess(a.first, b.first); });
        for (std::size_t i = 1; i < seeds.size(); ++i) {
            // Equal values do not help: {$and: [{a: 1}, {a: 1}]} is refused just like {a: 1,
            // "a.b": 2}, because only the paths are compared.
            if (isPrefix(seeds[i - 1].first, seeds[i].first))
                return makeError(ErrorCode::NotSingleValueField,
                                 "cannot infer query fields to set, path '" + seeds[i - 1].first.dotted +
                                     "' is matched twice");
        }
        MutableDoc doc;
        for (const auto& [path, v] : seeds) {
            // Filter paths do not go through checkUpdatePath, so one with an empty part can get
            // this far; it is left out rather than refused.
            if (hasEmptyPart(path)) continue;
            if (Error e = doc.set(path, v); !e.ok()) return e;
        }
        // Runs after the seeds are in place, so operators see them: the filter {n: 1} with {$inc:
        // {n: 2}} inserts n as 3.
        if (Error e = applyActions(doc, /*inserting=*/true, nullptr); !e.ok()) return e;
        draft = doc.build();
    }
    BsonPtr rebuilt;
    DocView normalized;
    if (Error e = normalizeForInsert(viewOf(draft.get()), rebuilt, normalized); !e.ok()) return e;
    // If normalizeForInsert made a new document, that one is the result, otherwise the draft
    // itself is. Either way `out` takes over ownership, and the last check views the bytes through
    // it.
    out = rebuilt ? std::move(rebuilt) : std::move(draft);
    return checkUpdatedDocument(viewOf(out.get()));
}

}  // namespace docstore
