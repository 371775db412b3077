/*
 * Serves GET and HEAD requests from a directory tree. A request path is first brought to its one
 * canonical form by redirects, then resolved through symlinks and checked against the resolved
 * root, and only then opened. What the open descriptor turns out to be picks the way on: a
 * directory gives its index.html or a listing, a regular file goes through the conditional and
 * range headers. The body is not read into memory here; the descriptor moves into the response
 * together with the spans to send.
 */
#include "http/fileServer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "http/byteRanges.hpp"
#include "http/confinedPath.hpp"
#include "http/dirListing.hpp"
#include "http/httpDate.hpp"
#include "http/mimeTypes.hpp"
#include "http/router.hpp"
#include "http/sniff.hpp"

namespace chainflow {

namespace fs = std::filesystem;

namespace {

// Takes back the headers serveFile may already have set for the file, as they would not describe
// the error text.
void plainError(Response& w, http::status status, std::string_view text) {
    w.eraseHeader(http::field::last_modified);
    w.eraseHeader(http::field::accept_ranges);
    w.setStatus(status);
    w.setHeader(http::field::content_type, "text/plain; charset=utf-8");
    w.write(text);
}

// A redirect relative to the request's own path, its query kept.
void localRedirect(Response& w, const Request& r, const std::string& relative) {
    std::string location = escapePath(relative);
    if (r.parsedTarget().hasQuery && !r.parsedTarget().rawQuery.empty()) location += "?" + r.parsedTarget().rawQuery;
    redirect(w, location);
}

// Trailing slashes are ignored: "/a/b/" gives "b", and "/" gives an empty string.
std::string lastSegment(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Takes errno values from a failed resolution or system call. Names that cannot lead to a file
// count as missing, not as server errors.
void openFailure(Response& w, int error) {
    if (error == EACCES || error == EPERM) plainError(w, http::status::forbidden, "403 Forbidden\n");
    else if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) notFound(w);
    else plainError(w, http::status::internal_server_error, "500 Internal Server Error\n");
}

// HTTP dates hold whole seconds. With the fraction kept, a file modified at 10.7 s would look
// newer than its own Last-Modified of 10 s.
std::time_t modifiedSeconds(const struct stat& st) { return st.st_mtim.tv_sec; }

enum class Precondition { Proceed, NotModified, Failed };

// The conditional headers against a resource modified at `mtime` that has no entity tag.
Precondition checkPreconditions(const Request& r, std::time_t mtime) {
    // With no entity tag to compare, only "*" can match. When If-Match is present,
    // If-Unmodified-Since is not looked at, and If-None-Match below overrides If-Modified-Since in
    // the same way.
    if (r.hasHeader("If-Match")) {
        if (r.header("If-Match") != "*") return Precondition::Failed;
    } else if (auto since = parseHttpDate(r.header("If-Unmodified-Since")); since && mtime > *since) {
        return Precondition::Failed;
    }
    if (r.hasHeader("If-None-Match")) {
        if (r.header("If-None-Match") == "*") return Precondition::NotModified;
    } else if (auto since = parseHttpDate(r.header("If-Modified-Since")); since && mtime <= *since) {
        return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

void notModified(Response& w) {
    w.setStatus(http::status::not_modified);
    w.eraseHeader(http::field::content_type);
}

// If-Range holds a date equal to the file's: the Range applies. An entity tag never matches.
bool rangeApplies(const Request& r, std::time_t mtime) {
    if (!r.hasHeader("If-Range")) return true;
    auto date = parseHttpDate(r.header("If-Range"));
    return date && *date == mtime;
}

std::string boundary() {
    // One generator per thread, seeded once, needs no lock. Two 64-bit values padded to 16 hex
    // digits each give a 32-character mark that is very unlikely to occur in the file.
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", random(), random());
}

// `name` is the file's name as asked for (a symlink's own), which picks the type.
void serveFile(Response& w, const Request& r, FileHandle file, std::string_view name, const struct stat& st) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::time_t mtime = modifiedSeconds(st);
    std::string type(typeByExtension(name));
    if (type.empty()) {
        std::string head(std::min<std::uint64_t>(size, kSniffBytes), '\0');
        const ssize_t got = ::pread(file.get(), head.data(), head.size(), 0);
        // Cuts the buffer to what was read, so that no padding zeros are sniffed; a failed read
        // leaves it empty.
        head.resize(got > 0 ? static_cast<size_t>(got) : 0);
        type = detectContentType(head);
    }
    // A time of 0 is taken as unknown and not sent.
    if (mtime != 0) w.setHeader(http::field::last_modified, formatHttpDate(mtime));
    w.setHeader(http::field::accept_ranges, "bytes");
    w.setHeader(http::field::content_type, type);
    switch (checkPreconditions(r, mtime)) {
        case Precondition::Failed: return plainError(w, http::status::precondition_failed, "412 Precondition Failed\n");
        case Precondition::NotModified: return notModified(w);
        case Precondition::Proceed: break;
    }
    RangeRequest ranges;
    if (r.hasHeader("Range") && rangeApplies(r, mtime)) ranges = parseRangeHeader(r.header("Range"), size);
    if (ranges.kind == RangeRequest::Kind::Unsatisfiable) {
        plainError(w, http::status::range_not_satisfiable, "416 Requested Range Not Satisfiable\n");
        w.setHeader(http::field::content_range, fmt::format("bytes */{}", size));
        return;
    }
    if (ranges.kind == RangeRequest::Kind::Whole) {
        // The length comes from the earlier fstat and becomes the Content-Length; if the file
        // shrinks while being sent, the connection ends early.
        w.sendFile(std::move(file), {0, size});
        return;
    }
    w.setStatus(http::status::partial_content);
    if (ranges.parts.size() == 1) {
        const ByteRange& part = ranges.parts.front();
        // The last position is inclusive: start 0 and length 500 of 1000 bytes give "bytes
        // 0-499/1000".
        w.setHeader(http::field::content_range,
                    fmt::format("bytes {}-{}/{}", part.start, part.start + part.length - 1, size));
        w.sendFile(std::move(file), {part.start, part.length});
        return;
    }
    const std::string mark = boundary();
    // Replaces the file's own type, which moves into the head of each part below.
    w.setHeader(http::field::content_type, "multipart/byteranges; boundary=" + mark);
    bool first = true;
    for (const ByteRange& part : ranges.parts) {
        w.write(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n",
                            mark, part.start, part.start + part.length - 1, size, type));
        // The descriptor can be moved only once, so the first part hands it over and the later
        // ones add spans of the same file.
        if (first) w.sendFile(std::move(file), {part.start, part.length});
        else w.sendFileSpan({part.start, part.length});
        first = false;
    }
    w.write(fmt::format("\r\n--{}--\r\n", mark));
}

void serveDirectory(Response& w, const Request& r, const fs::path& root, const fs::path& dir) {
    // An index.html that is missing, leads outside the root, cannot be opened or is not a regular
    // file falls through to the listing.
    const ResolvedPath index = resolvePath(dir / "index.html");
    if (index.error == 0 && isInside(root, index.path)) {
        FileHandle file(::open(index.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (file.open() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
            return serveFile(w, r, std::move(file), "index.html", st);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return openFailure(w, errno);
    const std::time_t mtime = modifiedSeconds(st);
    // Adding, removing or renaming an entry changes the directory's own time, which is why it can
    // stand for the listing.
    if (checkPreconditions(r, mtime) == Precondition::NotModified) return notModified(w);
    std::optional<std::string> listing = directoryListing(root, dir);
    if (!listing) return openFailure(w, errno ? errno : EACCES);
    if (mtime != 0) w.setHeader(http::field::last_modified, formatHttpDate(mtime));
    w.setHeader(http::field::content_type, "text/html; charset=utf-8");
    w.write(*listing);
}

}  // namespace

void serveFiles(const std::string& rootDir, Response& w, const Request& r) {
    if (r.method() != "GET" && r.method() != "HEAD") {
        w.setHeader(http::field::allow, "GET, HEAD");
        return plainError(w, http::status::method_not_allowed, "405 Method Not Allowed\n");
    }
    const std::string& path = r.path();
    if (std::string cleaned = cleanPath(path); cleaned != path)
        return redirect(w, locationFor(cleaned, r.parsedTarget()));
    // A NUL would end the C string passed to open, which would then look up a shorter name than
    // the one asked for.
    if (path.find('\0') != std::string::npos) return notFound(w);
    constexpr std::string_view kIndex = "/index.html";
    // Gives a directory's index a single address: "/docs/index.html" redirects to "/docs/".
    if (path.size() >= kIndex.size() && path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0)
        return localRedirect(w, r, "./");

    const ResolvedPath root = resolvePath(rootDir);
    if (root.error != 0) return notFound(w);
    // The leading slash has to go: joining an absolute path with "/" would discard the root.
    std::string_view relative = std::string_view(path).substr(1);
    if (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);  // "x/" names x, file or not
    const ResolvedPath target = resolvePath(root.path / relative);
    if (target.error != 0) return openFailure(w, target.error);
    // Answered like a missing file, so the reply does not tell that something exists outside the
    // root.
    if (!isInside(root.path, target.path)) return notFound(w);

    // The type is not known yet, and without O_NONBLOCK opening a FIFO would wait for a writer and
    // hold up the thread.
    FileHandle file(::open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Wrapping the descriptor makes no system call, so errno is still the one open set.
    if (!file.open()) return openFailure(w, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return openFailure(w, errno);
    if (S_ISDIR(st.st_mode)) {
        // Relative links need the slash: from "/docs", a link to "a.txt" would lead to "/a.txt"
        // instead of "/docs/a.txt".
        if (path.back() != '/') return localRedirect(w, r, lastSegment(path) + "/");
        return serveDirectory(w, r, root.path, target.path);
    }
    if (!S_ISREG(st.st_mode)) return notFound(w);
    // The reverse case: "/a/b.txt/" redirects to "../b.txt", which the client resolves to
    // "/a/b.txt".
    if (path.back() == '/') return localRedirect(w, r, "../" + lastSegment(path));
    // Passes the name from the request, not from the resolved target, so a symlink's own extension
    // picks the type.
    serveFile(w, r, std::move(file), lastSegment(path), st);
}

}  // namespace chainflow
