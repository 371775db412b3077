// nodeHttp: the node's settings, and what both node clients put in their
// requests and read from the JSON-RPC answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/errors.hpp"

namespace chainflow {

// The largest answer body read from the node.
constexpr std::size_t kMaxNodeReplyBytes = 256 * 1024 * 1024;

// The most of an unreadable answer a failed call quotes (see quoteExcerpt()).
constexpr std::size_t kReplyExcerptBytes = 256;

struct NodeSettings {
    std::string address;  // host ":" port
    std::string user;
    std::string pass;
    // The most one call may take, from its start to the end of the answer
    // (name lookup, connect, request, answer); for a batch, the whole batch;
    // zero: no limit. A lookup is not cut short, but its time counts.
    std::chrono::milliseconds timeout{0};
};

// One JSON-RPC 1.0 call: {"jsonrpc":"1.0","method":M,"params":P,"id":N}, the
// method written as a JSON string; `paramsJson` is a JSON array text.
void appendRpcCall(std::string& out, std::string_view method, std::string_view paramsJson, std::int64_t id);

// The value of an Authorization header for basic auth: "Basic " and the
// base64 of "user:pass".
std::string basicAuthorization(std::string_view user, std::string_view pass);

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" split at its last colon; brackets around an IPv6 host dropped;
// an empty port is HTTP's default, 80.
HostPort splitAddress(const std::string& address);

// The "error" member of one JSON-RPC answer object.
struct RpcErrorRead {
    enum class Shape { None, Malformed, Present };
    Shape shape = Shape::None;  // None: absent or null; Malformed: no code and message
    Error error;                // when Present: "<code>: <message>", MethodNotFound for -32601
};
RpcErrorRead readRpcError(simdjson::dom::object answer);

}  // namespace chainflow
