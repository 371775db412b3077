// recorder: one JSON line per request received, for tests that check the
// framing of what a client sent. Safe to use from every connection at once.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basicAuth.hpp"
#include "errors.hpp"

struct RecordedRequest {
    std::string_view method;
    std::string_view path;
    unsigned version = 11;  // 10 or 11
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // as received, in order
    AuthResult auth = AuthResult::Unchecked;
    std::string_view body;
};

class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates or truncates the file at `path`.
    Error open(const std::string& path);

    // Writes one line and flushes it. The Authorization header's value is
    // replaced by the outcome of the check. A body that is not UTF-8 is
    // written as "bodyHex" instead of "body".
    void record(const RecordedRequest& request);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
};
