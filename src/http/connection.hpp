// connection: serving one connection, one request after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"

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
    std::size_t maxConnections = 1024;
};

// Reads requests from `socket` and answers each with `serve` until the client
// closes, an answer closes, or a request is malformed (400, then close; 431
// and 413 for a header or body over its cap). An HTTP/1.1 request without a
// Host header, or any request with more than one, is malformed. "OPTIONS *"
// gets 200 with an empty body, without reaching `serve`. A connection that
// overruns a time limit of `limits` is closed without an answer. Every answer gets a
// Date, a Content-Length and, when it has a body but no Content-Type, a
// sniffed one. Answers to HEAD carry the headers alone. Never throws.
void serveConnection(boost::asio::ip::tcp::socket socket, const ServeFn& serve, const ConnectionLimits& limits);

// The peer as text: "127.0.0.1:54321", "[::1]:54321"; an IPv4 client of a
// dual-stack socket shows as IPv4.
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace chainflow
