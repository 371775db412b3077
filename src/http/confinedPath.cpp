/*
 * Resolves paths to canonical form and tests whether one lies within another. The test compares
 * text only, so both paths must already be resolved.
 */
#include "http/confinedPath.hpp"

#include <cerrno>
#include <system_error>

namespace chainflow {

namespace fs = std::filesystem;

ResolvedPath resolvePath(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return {{}, ec.value() != 0 ? ec.value() : ENOENT};
    return {std::move(real), 0};
}

bool isInside(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& s = path.native();
    if (r.empty()) return false;
    if (s == r) return true;
    // Root "/srv/a" does not hold "/srv/ab", because the character after the prefix is not a
    // slash.
    return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.back() == '/' || s[r.size()] == '/');
}

}  // namespace chainflow
