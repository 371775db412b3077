/*
 * Finds a content type by cutting the last extension off a name, lowering its letters and
 * searching a constant table that is checked for order at compile time.
 */
#include "http/mimeTypes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace chainflow {

namespace {

// Sorted by extension, for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// lower_bound below needs this order; a row added out of place stops the build instead of making
// lookups miss.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()), "kTypes must stay sorted");

}  // namespace

std::string_view typeByExtension(std::string_view fileName) {
    const size_t slash = fileName.rfind('/');
    const size_t dot = fileName.rfind('.');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    // The dot is kept, as in the table's keys, and only the last extension counts: "a.tar.gz"
    // gives ".gz". The copy is there to be lowered in place.
    std::string ext(fileName.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto it = std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(ext),
                               [](const auto& row, std::string_view key) { return row.first < key; });
    // lower_bound gives the first key not less than ext, which may be another one: ".jpe" lands on
    // ".jpeg" and must be refused.
    if (it == kTypes.end() || it->first != ext) return {};
    // The view points at a string literal, so it outlives ext and the caller's name.
    return it->second;
}

}  // namespace chainflow
