// queryParameter: reading the few query parameters the routes take.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace chainflow {

// The value of the first parameter `name` in `rawQuery` (the query as it came,
// not percent-decoded): empty when the parameter has no "=", nothing when the
// query has no such parameter.
std::optional<std::string_view> firstParameter(std::string_view rawQuery, std::string_view name);

// `text` as a whole number when it is one or more decimal digits and nothing
// else, a larger one counting as `most`; nothing otherwise.
std::optional<std::uint64_t> digitsValue(std::string_view text, std::uint64_t most);

}  // namespace chainflow
