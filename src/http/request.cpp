/*
 * Keeps the parsed message, its target and the peer address, and answers lookups with views into
 * them, valid only while the request lives unchanged.
 */
#include "http/request.hpp"

namespace chainflow {

Request::Request(http::request<http::string_body> message, RequestTarget target, std::string remoteAddress)
    : message_(std::move(message)), target_(std::move(target)), remoteAddress_(std::move(remoteAddress)) {}

std::string_view Request::header(std::string_view name) const {
    auto it = message_.find(name);
    if (it == message_.end()) return {};
    return std::string_view(it->value());
}

bool Request::hasHeader(std::string_view name) const { return message_.find(name) != message_.end(); }

// Scans in order, so the first of equal names wins; an empty value looks like an absent one.
std::string_view Request::var(std::string_view name) const {
    for (const auto& [key, value] : vars_)
        if (key == name) return value;
    return {};
}

}  // namespace chainflow
