// response: the answer a handler builds. Endpoints only call write(); the
// status and headers belong to the server's own parts (router, CORS wrapper,
// file server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include "http/fileHandle.hpp"

namespace chainflow {

namespace http = boost::beast::http;

// Bytes of the response's open file, sent without reading the file into memory.
struct FileSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

using BodyPiece = std::variant<std::string, FileSpan>;

class Response {
public:
    // Appends `text` to the body. With no status set the answer is 200, and
    // with no Content-Type the server sniffs one from the body's first bytes.
    void write(std::string_view text);
    // The same, taking over `text`'s buffer when the body is still empty.
    void write(std::string&& text);
    void write(const char* text) { write(std::string_view(text)); }

    void setStatus(http::status status) { status_ = status; }
    void setHeader(http::field name, std::string_view value) { headers_.set(name, value); }
    void setHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }
    void eraseHeader(http::field name) { headers_.erase(name); }
    // Appends `span` of `file`, which the response then owns; a response sends from one file.
    void sendFile(FileHandle file, FileSpan span);
    void sendFileSpan(FileSpan span) { body_.emplace_back(span); }

    http::status status() const { return status_; }
    const http::fields& headers() const { return headers_; }
    http::fields& headers() { return headers_; }
    const std::vector<BodyPiece>& body() const { return body_; }
    std::vector<BodyPiece>& body() { return body_; }
    const FileHandle& file() const { return file_; }
    std::uint64_t bodySize() const;
    // The body's first bytes when it starts with text (at most `limit` of them).
    std::string_view leadingText(std::size_t limit) const;

private:
    http::status status_ = http::status::ok;
    http::fields headers_;
    std::vector<BodyPiece> body_;
    FileHandle file_;
};

}  // namespace chainflow
