/*
 * Takes request targets apart and builds the paths and Location values that answers need.
 * parseTarget splits first and decodes only the path, while the query is carried along raw.
 * cleanPath works on such a decoded path, and locationFor reverses the decoding through escapePath
 * before putting the raw query back.
 */
#include "http/urlPath.hpp"

#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

namespace chainflow {

namespace {

// Validates the escapes before decoding, so an incomplete one such as "%4" gives nothing.
std::optional<std::string> decodePercent(std::string_view encoded) {
    auto checked = boost::urls::make_pct_string_view(encoded);
    if (checked.has_error()) return std::nullopt;
    return checked->decode();
}

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view target) {
    std::string_view encodedPath;
    std::string_view query;
    bool hasQuery = false;
    if (target == "*") {
        encodedPath = target;
    } else if (!target.empty() && target.front() == '/') {
        // Origin form. Split by hand: "//x" is a path here, not an authority.
        const size_t q = target.find('?');
        // Without a "?", q is npos and substr takes the whole target. Only the first "?" splits:
        // "/a?b?c" has the query "b?c".
        encodedPath = target.substr(0, q);
        if (q != std::string_view::npos) {
            hasQuery = true;
            query = target.substr(q + 1);
        }
    } else {
        auto uri = boost::urls::parse_absolute_uri(target);
        if (uri.has_error()) return std::nullopt;
        // These views refer to the characters of `target`, not to `uri`, so they remain usable
        // after this block.
        encodedPath = uri->encoded_path();
        hasQuery = uri->has_query();
        query = uri->encoded_query();
    }
    // Decoding after the split keeps an escaped "%3F" in the path from being taken for the start
    // of the query.
    std::optional<std::string> path = decodePercent(encodedPath);
    if (!path) return std::nullopt;
    return RequestTarget{std::move(*path), std::string(query), hasQuery};
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    // Segments of the result; ".." pops one, "." and empty ones vanish.
    std::vector<std::string_view> segments;
    size_t i = 0;
    // `<=` admits one last, empty segment after a trailing "/"; i = end + 1 then passes the size
    // and ends the loop.
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        i = end + 1;
    }
    std::string out;
    for (std::string_view s : segments) {
        out += '/';
        out += s;
    }
    if (out.empty()) return "/";
    // "/a//b/../c/" leaves the segments "a" and "c" and becomes "/a/c/", whereas "/a/." ends in a
    // dot and becomes "/a".
    if (path.back() == '/') out += '/';
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // "%" and "?" are not kept, so a decoded "%" goes out as "%25" and a "?" in the path
        // cannot start a query.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            // The unsigned value keeps both indexes within 0 to 15; a space, 0x20, becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string locationFor(std::string_view path, const RequestTarget& target) {
    std::string location = escapePath(path);
    if (target.hasQuery) {
        location += '?';
        // Added without escaping because it was never decoded; escaping it would turn "%20" into
        // "%2520".
        location += target.rawQuery;
    }
    return location;
}

}  // namespace chainflow
