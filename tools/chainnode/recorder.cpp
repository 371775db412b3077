/*
 * Writes each request as one line of JSON to a file. record builds the line in a local string
 * through JsonWriter and takes the mutex only to write and flush it, so connections wait for each
 * other just for the output. open must have succeeded before the first record, which uses the file
 * without checking it.
 */
#include "recorder.hpp"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include <simdjson.h>

#include "hash.hpp"
#include "jsonWriter.hpp"

namespace {

// Header values are read as Latin-1 when they are not UTF-8, so the line stays JSON.
void writeHeaderValue(JsonWriter& w, std::string_view value) {
    if (simdjson::validate_utf8(value.data(), value.size())) return w.string(value);
    std::string utf8;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            // Splits the byte into two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9.
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    w.string(utf8);
}

}  // namespace

Error Recorder::open(const std::string& path) {
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) return Error::make("cannot write the record file " + path + ": " + std::strerror(errno));
    return Error::none();
}

void Recorder::record(const RecordedRequest& request) {
    std::string line;
    JsonWriter w(line);
    w.beginObject();
    w.key("method");
    w.string(request.method);
    w.key("path");
    w.string(request.path);
    w.key("version");
    w.string(request.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
    w.key("headers");
    w.beginArray();
    for (const auto& [name, value] : request.headers) {
        // An array of pairs, unlike an object, keeps both the order and repeated names.
        w.beginArray();
        w.string(name);
        // Header names ignore case. The length test comes first because a string_view need not end
        // in a zero byte.
        const bool isAuth = name.size() == 13 && strncasecmp(name.data(), "authorization", 13) == 0;
        writeHeaderValue(w, isAuth ? authResultName(request.auth) : value);
        w.endArray();
    }
    w.endArray();
    w.key("auth");
    w.string(authResultName(request.auth));
    if (simdjson::validate_utf8(request.body.data(), request.body.size())) {
        w.key("body");
        w.string(request.body);
    } else {
        w.key("bodyHex");
        // Only the opening quote goes through raw; the rest is appended directly, as a second
        // writer call would put a comma inside the string.
        w.raw("\"");
        appendHex(w.out(), reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
        w.out() += '"';
    }
    w.endObject();
    line += '\n';

    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
}
