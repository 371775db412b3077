// updatePlan: the `u` of an update statement, either a replacement document or
// the operators $set, $unset, $inc and $setOnInsert. Other operators MongoDB
// knows get NotImplemented; unknown ones FailedToParse, as from a server.
#pragma once

#include <bson/bson.h>

#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "fieldPath.hpp"

namespace docstore {

class UpdatePlan {
public:
    // Parses `u`; its bytes must outlive the UpdatePlan.
    static Error parse(const bson_value_t& u, UpdatePlan& out);

    bool isReplacement() const { return replacement_; }

    // The document that replaces `old` (which has an _id). ImmutableField when
    // the _id would change; operator errors as MongoDB reports them.
    Error apply(DocView old, BsonPtr& out) const;

    // The document an upsert inserts when nothing matched `filter`: the
    // filter's equalities, then the operators ($setOnInsert included), or the
    // replacement with the filter's _id. Always has _id first.
    Error buildUpsert(DocView filter, BsonPtr& out) const;

private:
    enum class Op { Set, Unset, Inc, SetOnInsert };
    struct Action {
        Op op;
        FieldPath path;
        bson_value_t value;
    };

    Error applyActions(class MutableDoc& doc, bool inserting, const bson_value_t* oldId) const;

    bool replacement_ = false;
    DocView replacementDoc_;
    std::vector<Action> actions_;  // sorted by path, no two overlapping
};

// The result document's limits after an update or upsert.
Error checkUpdatedDocument(DocView doc);

}  // namespace docstore
