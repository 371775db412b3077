// jsonString: texts as JSON strings, for the API's answers and the node's
// JSON-RPC requests alike.
#pragma once

#include <string>
#include <string_view>

namespace chainflow {

// Appends `s` to `out` as a quoted JSON string: ", \\ and the control
// characters escaped; <, >, &, U+2028 and U+2029 as \u escapes; invalid UTF-8
// as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// `s` as a quoted JSON string, as appendJsonString writes it.
std::string jsonString(std::string_view s);

}  // namespace chainflow
