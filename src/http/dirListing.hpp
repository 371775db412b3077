// dirListing: the HTML page listing a directory of the static file server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace chainflow {

// A page with one link per entry of `dir`, sorted by name, directories with a
// trailing "/". Entries that resolve outside `root` (symlinks leading out) are
// left out. Nothing when the directory cannot be read.
std::optional<std::string> directoryListing(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace chainflow
