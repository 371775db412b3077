// nodeClient: the connection to the node, JSON-RPC 1.0 over plain HTTP.
//
// Every call is one HTTP/1.1 POST to "/" on a new TCP connection, closed after
// the reply, carrying basic authentication, "Content-Type: application/json"
// and "Connection: close". Ids start at 1 per client and rise by one per
// request. No time limit, no retry. Use from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/errors.hpp"

namespace chainflow {

// The largest reply body read from the node.
constexpr std::size_t kMaxNodeReplyBytes = 256 * 1024 * 1024;

struct NodeSettings {
    std::string address;  // host ":" port
    std::string user;
    std::string pass;
};

// The "result" of a successful call (a reply without one fails). Valid while
// the RpcReply lives.
struct RpcReply {
    std::unique_ptr<simdjson::dom::parser> parser;
    simdjson::dom::element result;
    Error error;
};

class NodeClient {
public:
    explicit NodeClient(NodeSettings settings) : settings_(std::move(settings)) {}

    // Sends `method` with `paramsJson` (a JSON array text) and waits for the reply.
    // The error texts: "<code>: <message>" for an RPC error; "status code: N,
    // response: \"...\"" for a body that is no JSON-RPC reply; "error reading
    // json reply: ..." for a body that cannot be read; the transport's text
    // for a request that gets no reply.
    RpcReply call(std::string_view method, std::string_view paramsJson);


private:
    NodeSettings settings_;
    std::int64_t nextId_ = 1;
};

// Account name to amount in the smallest unit (1e8 per coin).
struct Accounts {
    std::map<std::string, std::int64_t> amounts;
    Error error;
};
Accounts listAccounts(NodeClient& client);

struct BlockCount {
    std::int64_t count = 0;
    Error error;
};
BlockCount getBlockCount(NodeClient& client);

// An amount of the smallest unit as coins: "1.5 BTC", "0 BTC", "0.00000001 BTC".
std::string amountText(std::int64_t units);

// `s` double-quoted with its special characters escaped.
std::string quoteText(std::string_view s);

}  // namespace chainflow
