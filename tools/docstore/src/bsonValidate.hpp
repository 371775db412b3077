// bsonValidate: checks untrusted bytes before any libbson iterator sees them.
// The walk is iterative, so hostile nesting cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string_view>

#include "bsonDoc.hpp"
#include "error.hpp"

namespace docstore {

// Documents nested deeper than this (the outermost counts as 1) are refused.
constexpr int kMaxNestingDepth = 200;

// Checks that `data` starts with one well-formed BSON document that fits in
// `available` bytes, with every element's type, length and terminator sound
// and nesting at most `maxDepth`. InvalidBSON or Overflow otherwise.
Error validateBson(const std::uint8_t* data, std::size_t available, int maxDepth = kMaxNestingDepth);

// REQUIRES: `doc` passed validateBson. InvalidBSON unless every field name
// and string in it is valid UTF-8, as what is stored must be.
Error checkUtf8(DocView doc);
// The same for a document whose top-level elements are read already.
Error checkUtf8(const DocFields& doc);

// InvalidNamespace unless `name` (a database, collection or index name) is valid UTF-8.
Error checkNameUtf8(std::string_view what, std::string_view name);

}  // namespace docstore
