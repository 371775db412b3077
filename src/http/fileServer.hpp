// fileServer: a standard static file server for one directory.
//
// A cleaned path names a file under the root: a directory answers with its
// index.html or, without one, a listing; a missing file gets 404
// "404 page not found". Only GET and HEAD are served (405 otherwise). Paths
// that cleaning changes get 301 to the clean form; a directory asked without
// its trailing "/" (or a file with one, or ".../index.html") gets 301 to the
// canonical form. Answers carry Last-Modified, Accept-Ranges and a
// Content-Type by extension (sniffed when the extension is unknown), and honour
// If-Modified-Since, If-Unmodified-Since, If-None-Match "*", If-Match,
// If-Range and Range (one part, several as multipart/byteranges, 416 when none
// fits). Nothing outside the root is ever served: every path, symlinks
// included, is resolved and must stay inside the resolved root.
#pragma once

#include <string>

#include "http/handler.hpp"

namespace chainflow {

// Answers `r` from the directory `root` (resolved at every request).
void serveFiles(const std::string& root, Response& w, const Request& r);

}  // namespace chainflow
