// documentId: the _id rules every stored document follows.
#pragma once

#include <bson/bson.h>

#include "bsonDoc.hpp"
#include "error.hpp"

namespace docstore {

// The document as it is stored: _id as the first field, a new ObjectId when
// it has none. `out` views `in` when nothing had to change, else `rebuilt`.
// InvalidIdField for an array, regex or undefined _id.
Error normalizeForInsert(DocView in, BsonPtr& rebuilt, DocView& out);
// The same for a document whose top-level elements are read already.
Error normalizeForInsert(const DocFields& in, BsonPtr& rebuilt, DocView& out);

// The _id of a stored document (its first field, else searched), or false.
bool idOf(DocView doc, bson_value_t& out);

Error checkIdType(const bson_value_t& id);

}  // namespace docstore
