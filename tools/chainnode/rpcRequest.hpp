// rpcRequest: one JSON-RPC 1.0 request body in, one reply body and HTTP
// status out, framed as a Bitcoin-style node frames them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "chain.hpp"
#include "rpcMethods.hpp"

// A method told to fail (--fail): every call of it gets this error.
struct FailRule {
    std::string method;
    RpcError error;
};

struct RpcReplyText {
    unsigned status = 200;  // 200; 400, 404 or 500 for a single request that failed
    std::string body;       // ends with a newline, as the node's does
};

// `parser` is the caller's, reused between requests of one connection.
RpcReplyText answerRpc(std::string_view body, const Chain& chain, const std::vector<FailRule>& failures,
                       simdjson::dom::parser& parser);

// The HTTP status a node gives a reply that carries `code`.
unsigned httpStatusForRpcError(int code);
