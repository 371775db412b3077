// httpDate: the date form of HTTP headers (Date, Last-Modified, If-Modified-Since).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace chainflow {

// IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// Reads IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") or the asctime form ("Sun Nov  6 08:49:37 1994"); nothing for any
// other text.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace chainflow
