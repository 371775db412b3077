// urlPath: request targets split into path and query, percent-decoding,
// path cleaning and the escaping of a path for a Location header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chainflow {

// A request target taken apart. The path is percent-decoded ("%2F" becomes
// "/"); the query stays as it was sent, without its "?".
struct RequestTarget {
    std::string path;
    std::string rawQuery;
    bool hasQuery = false;  // a "?" was sent, even with nothing behind it
};

// Splits an origin-form ("/a?b"), absolute-form ("http://h/a?b") or asterisk
// ("*") target. Nothing when the target is malformed or holds an invalid
// percent escape; the caller answers 400.
std::optional<RequestTarget> parseTarget(std::string_view target);

// The canonical form of a path: "/" for an empty one, a leading "/" added,
// repeated slashes merged, "." and ".." resolved (never above the root), and
// a trailing "/" kept.
std::string cleanPath(std::string_view path);

// `path` with every byte outside the unreserved, sub-delimiter, ":", "@" and
// "/" characters percent-escaped, fit for a Location header.
std::string escapePath(std::string_view path);

// A Location value: `path` escaped, then "?" and the raw query when one was sent.
std::string locationFor(std::string_view path, const RequestTarget& target);

}  // namespace chainflow
