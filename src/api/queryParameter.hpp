// queryParameter: reading the few query parameters the routes take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chainflow {

// The value of the first parameter `name` in `rawQuery` (the query as it
// came), names and values percent-decoded ("%31" is "1", "+" a blank) before
// they are read: empty when the parameter has no "=", nothing when the query
// has no such parameter. A pair with a broken escape ("%3", "%zz") is
// skipped, as if it were not there.
std::optional<std::string> firstParameter(std::string_view rawQuery, std::string_view name);

// `text` with its escapes decoded: "%XX" the byte of two hex digits, "+" a
// blank; nothing when an escape is broken.
std::optional<std::string> queryDecoded(std::string_view text);

// `text` as a whole number when it is one or more decimal digits and nothing
// else, a larger one counting as `most`; nothing otherwise.
std::optional<std::uint64_t> digitsValue(std::string_view text, std::uint64_t most);

}  // namespace chainflow
