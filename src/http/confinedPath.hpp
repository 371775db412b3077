// confinedPath: a path resolved with every symlink followed, and the test
// that keeps the file server inside its root.
#pragma once

#include <filesystem>

namespace chainflow {

struct ResolvedPath {
    std::filesystem::path path;  // absolute, without ".", ".." or symlinks
    int error = 0;               // the errno that stopped the resolution; 0 on success
};

// Resolves `path`, which must exist.
ResolvedPath resolvePath(const std::filesystem::path& path);

// True when the resolved `path` is `root` (also resolved) or lies below it.
bool isInside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace chainflow
