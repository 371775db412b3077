// connection: serving one connection, one request after another, without a
// thread of its own: reads and writes are asynchronous on the server's I/O
// threads, and each request runs on the work pool its lane names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/workPool.hpp"

namespace chainflow {

// Caps on what a client may send in one request.
constexpr std::uint32_t kMaxRequestHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxRequestBodyBytes = 64 * 1024;

// How long a client may take and how many connections a server keeps open. A
// zero duration or count means no limit. Writing an answer and running a
// handler have no time limit.
struct ConnectionLimits {
    // For one whole request, head and body: from a new connection's start, or
    // from the first byte of a later request on a kept-alive one.
    std::chrono::seconds requestTimeout{30};
    // For a kept-alive connection to start its next request.
    std::chrono::seconds idleTimeout{60};
    // Open connections of one server; beyond it, accepting waits for one to close.
    std::size_t maxConnections = 10000;
};

// Where the requests of a server run once read.
struct RequestLanes {
    // Runs every request `heavy` does not take; none: the I/O thread that
    // read the request runs it (for handlers that never wait, such as files).
    std::shared_ptr<WorkPool> light;
    // Runs the requests `isHeavy` names. When its queue is full, `busy`
    // answers such a request at once instead. `isHeavy` may leave what it
    // found on the request (a router's match) for the server to use.
    std::shared_ptr<WorkPool> heavy;
    std::function<bool(Request&)> isHeavy;
    ServeFn busy;
};

// What every connection of one server shares.
struct ServerParts {
    ServeFn serve;
    ConnectionLimits limits;
    RequestLanes lanes;
};

// Reads requests from `socket` and answers each with `parts->serve`, run on
// its lane, until the client closes, an answer closes, or a request is
// malformed (400, then close; 431 and 413 for a header or body over its cap).
// An HTTP/1.1 request without a Host header, or any request with more than
// one, is malformed. "OPTIONS *" gets 200 with an empty body, without reaching
// `serve`. A connection that overruns a time limit is closed without an
// answer. Every answer gets a Date, a Content-Length and, when it has a body
// but no Content-Type, a sniffed one. Answers to HEAD carry the headers alone.
// Returns at once: the connection is served on the socket's I/O context,
// which one thread runs, and `onClose` runs once it is closed.
// Never throws.
void startSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerParts> parts,
                  std::function<void()> onClose);

// The peer as text: "127.0.0.1:54321", "[::1]:54321"; an IPv4 client of a
// dual-stack socket shows as IPv4.
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace chainflow
