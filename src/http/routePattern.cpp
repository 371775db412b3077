/*
 * Breaks a route pattern into literal and variable pieces, then walks a path along those pieces
 * from left to right. Both sides lose one trailing "/" before the comparison, so a difference
 * there is reported as a flag and not as a mismatch. The pieces own their text, so a parsed
 * pattern does not depend on the string it came from.
 */
#include "http/routePattern.hpp"

namespace chainflow {

Error parsePattern(std::string_view pattern, RoutePattern& out) {
    RoutePattern parsed;
    if (pattern.empty() || pattern.front() != '/')
        return Error::make(ErrorKind::BadInput, "route pattern must start with \"/\": " + std::string(pattern));
    // The size test keeps the "/" of the root pattern, which must stay behind as a literal piece.
    parsed.trailingSlash = pattern.size() > 1 && pattern.back() == '/';
    if (parsed.trailingSlash) pattern.remove_suffix(1);
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t open = pattern.find('{', i);
        if (open != i) {
            const size_t end = open == std::string_view::npos ? pattern.size() : open;
            parsed.pieces.push_back({std::string(pattern.substr(i, end - i)), false});
            i = end;
            continue;
        }
        const size_t close = pattern.find('}', open);
        if (close == std::string_view::npos || close == open + 1)
            return Error::make(ErrorKind::BadInput, "bad variable in route pattern " + std::string(pattern));
        // matchPattern lets a variable run up to the next "/", so "/{a}x" could not be matched
        // that way and is refused.
        if (close + 1 < pattern.size() && pattern[close + 1] != '/')
            return Error::make(ErrorKind::BadInput, "route variable must end a segment: " + std::string(pattern));
        parsed.pieces.push_back({std::string(pattern.substr(open + 1, close - open - 1)), true});
        i = close + 1;
    }
    // `out` is written only here, so a failed parse leaves it as it was.
    out = std::move(parsed);
    return Error::none();
}

PatternMatch matchPattern(const RoutePattern& pattern, std::string_view path) {
    PatternMatch m;
    const bool pathSlash = path.size() > 1 && path.back() == '/';
    if (pathSlash) path.remove_suffix(1);
    size_t at = 0;
    for (const RoutePattern::Piece& piece : pattern.pieces) {
        if (!piece.variable) {
            // substr shortens at the end of the path, so a path that runs out compares unequal.
            // `at` grows only by text that was found, so it cannot pass path.size().
            if (path.substr(at, piece.text.size()) != piece.text) return {};
            at += piece.text.size();
            continue;
        }
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end == at) return {};
        m.vars.emplace_back(piece.text, std::string(path.substr(at, end - at)));
        at = end;
    }
    if (at != path.size()) return {};
    m.matched = true;
    m.slashDiffers = pathSlash != pattern.trailingSlash;
    return m;
}

}  // namespace chainflow
