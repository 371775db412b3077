// nodeHttp: what both node clients put in their HTTP requests and read from
// the JSON-RPC answers.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/errors.hpp"

namespace chainflow {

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
