// routePattern: path patterns with named variables, "/address/network/{address}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace chainflow {

// A parsed pattern. Literal text matches itself, case-sensitively; a
// variable "{name}" matches one or more characters other than "/". A variable
// must end the pattern or be followed by "/".
struct RoutePattern {
    struct Piece {
        std::string text;  // the literal, or the variable's name
        bool variable = false;
    };
    std::vector<Piece> pieces;
    bool trailingSlash = false;  // the pattern ends in "/"
};

// Parses `pattern`; BadInput for an empty one, an unclosed or empty "{}", or
// a variable followed by anything but "/".
Error parsePattern(std::string_view pattern, RoutePattern& out);

// How a path compares with a pattern when one trailing "/" is optional.
struct PatternMatch {
    bool matched = false;
    bool slashDiffers = false;  // matched, but only with the trailing "/" added or removed
    std::vector<std::pair<std::string, std::string>> vars;
};

// Matches `path` against `pattern`. The pattern "/" matches only "/".
PatternMatch matchPattern(const RoutePattern& pattern, std::string_view path);

}  // namespace chainflow
