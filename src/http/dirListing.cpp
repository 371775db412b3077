/*
 * Builds the HTML index of one directory: it collects the entries that resolve inside the root,
 * sorts them, then writes one escaped link for each. A read error at any point gives no page
 * instead of a partial one.
 */
#include "http/dirListing.hpp"

#include <algorithm>
#include <vector>

#include "http/confinedPath.hpp"
#include "http/urlPath.hpp"

namespace chainflow {

namespace fs = std::filesystem;

namespace {

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> directoryListing(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // Also leaves out dangling symlinks, whose resolution fails. A link that stays inside is
        // listed under its own name.
        if (const ResolvedPath real = resolvePath(it->path()); real.error != 0 || !isInside(root, real.path)) continue;
        std::string name = it->path().filename().native();
        std::error_code typeError;
        // Follows symlinks, so a link to a directory gets the slash too.
        if (fs::is_directory(it->path(), typeError)) name += '/';
        names.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it can run.
    if (ec) return std::nullopt;
    // The slash takes part in the order: "a.txt" comes before "a/", and "a0" after it.
    std::sort(names.begin(), names.end());
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : names) {
        std::string href = escapePath(name);
        // A colon in the first segment would read as a scheme.
        if (name.find(':') != std::string::npos) href = "./" + href;
        page += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
    }
    page += "</pre>\n";
    return page;
}

}  // namespace chainflow
