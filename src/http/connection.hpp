// connection: serving one connection, one request after another.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"

namespace chainflow {

// Caps on what a client may send in one request.
constexpr std::uint32_t kMaxRequestHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxRequestBodyBytes = 64 * 1024;

// Reads requests from `socket` and answers each with `serve` until the client
// closes, an answer closes, or a request is malformed (400, then close; 431
// and 413 for a header or body over its cap). Every answer gets a Date, a
// Content-Length and, when it has a body but no Content-Type, a sniffed one.
// Answers to HEAD carry the headers alone. Never throws.
void serveConnection(boost::asio::ip::tcp::socket socket, const ServeFn& serve);

// The peer as text: "127.0.0.1:54321", "[::1]:54321"; an IPv4 client of a
// dual-stack socket shows as IPv4.
std::string remoteAddressText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace chainflow
