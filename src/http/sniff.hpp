// sniff: the content type of a body judged from its first bytes, by the rules
// for a resource of unknown type of the WHATWG MIME Sniffing standard, with
// script-like types allowed (the HTTP server's view).
#pragma once

#include <cstddef>
#include <string_view>

namespace chainflow {

// The standard looks at no more than this many leading bytes.
constexpr std::size_t kSniffBytes = 1445;

// A Content-Type value for a body starting with `head`: "text/html;
// charset=utf-8", "image/png", ..., "text/plain; charset=utf-8" for text
// without binary bytes (empty included), "application/octet-stream" otherwise.
// Bytes past kSniffBytes are ignored.
std::string_view detectContentType(std::string_view head);

}  // namespace chainflow
