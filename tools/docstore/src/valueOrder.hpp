// valueOrder: MongoDB's order over BSON values, and a hash that agrees with it
// (values that compare equal hash alike: int32 1, int64 1 and double 1.0 too).
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "bsonDoc.hpp"

namespace docstore {

// The type bracket of `t` in MongoDB's comparison order: MinKey lowest, then
// null, numbers, strings, objects, arrays, binary, ObjectId, bool, date,
// timestamp, regex, ... MaxKey highest. Equal ranks compare by value.
int canonicalRank(bson_type_t t);

// <0, 0 or >0 as MongoDB orders `a` and `b`: by bracket, then by value.
// Numbers compare exactly across int32, int64 and double; NaN sorts below
// every other number and equals NaN. Documents compare element by element
// (type bracket, then field name, then value); a prefix sorts first.
int compareValues(const bson_value_t& a, const bson_value_t& b);
int compareDocuments(DocView a, DocView b);

inline bool valuesEqual(const bson_value_t& a, const bson_value_t& b) { return compareValues(a, b) == 0; }

// Hash of `v` mixed into `seed`; equal values (compareValues == 0) hash alike.
std::uint64_t hashValue(const bson_value_t& v, std::uint64_t seed);

// A numeric value as a long double, exact for int32, int64 and double on x86-64.
long double numericValue(const bson_value_t& v);

// A null value, for missing fields (which compare and hash as null).
bson_value_t nullValue();

}  // namespace docstore
