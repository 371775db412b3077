// Requests and answers for unit tests of the HTTP parts, without a socket.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

#include "http/request.hpp"
#include "http/response.hpp"

namespace chainflow {

// A request as the connection loop builds it; `target` must be well-formed.
inline Request makeRequest(std::string_view method, std::string_view target,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                           std::string remote = "127.0.0.1:50000") {
    http::request<http::string_body> message;
    message.method_string(method);
    message.target(target);
    message.version(11);
    for (const auto& [name, value] : headers) message.insert(name, value);
    return Request(std::move(message), parseTarget(target).value(), std::move(remote));
}

// The text pieces of a body, joined.
inline std::string bodyText(const Response& w) {
    std::string text;
    for (const BodyPiece& piece : w.body())
        if (const auto* t = std::get_if<std::string>(&piece)) text += *t;
    return text;
}

inline std::string headerValue(const Response& w, std::string_view name) {
    auto it = w.headers().find(name);
    return it == w.headers().end() ? std::string() : std::string(std::string_view(it->value()));
}

inline bool hasHeader(const Response& w, std::string_view name) { return w.headers().find(name) != w.headers().end(); }

}  // namespace chainflow
