// listener: a listening socket on all interfaces and the accept loop that
// serves its connections on a few I/O threads, within ConnectionLimits.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/errors.hpp"
#include "http/connection.hpp"
#include "http/handler.hpp"

namespace chainflow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The threads that run one server's reads, writes and accepts, unless told.
constexpr std::size_t kDefaultIoThreads = 2;

struct Listener {
    // Shared with everything that serves the connections.
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;

    unsigned short port() const;
};

// Listens on ":" + `port`: all interfaces, IPv6 dual-stack ("::" with IPv4
// clients too), or 0.0.0.0 where IPv6 is unavailable. An empty `port` means
// 0: the system picks one. A port that is not a decimal number from 0 to 65535
// is an error like a port that is taken; the Error's text reads
// "listen tcp :8080: bind: Address already in use".
Error listenAll(std::string_view port, Listener& out);

// Accepts connections until accepting fails for good, and returns that
// failure. Each connection is served by `serve`, one request after another,
// within `limits` (see startSession), its requests run on `lanes`. The
// calling thread accepts; `ioThreads` more, each with an I/O context of its
// own, serve the connections in turn: their reads and writes, and the
// requests no pool takes. So the threads do not grow with the connections. With
// `limits.maxConnections` open, the next accept waits until one closes; the
// clients meanwhile wait in the listen queue. Passing failures (no file
// descriptors left, an aborted handshake) only pause accepting.
Error serveConnections(Listener& listener, const ConnectionLimits& limits, ServeFn serve, RequestLanes lanes = {},
                       std::size_t ioThreads = kDefaultIoThreads);

}  // namespace chainflow
