// listener: a listening socket on all interfaces and the accept loop that
// serves its connections on a few I/O threads, within ConnectionLimits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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
    // The connections being served, kept by the accept loop; read from any thread.
    std::shared_ptr<std::atomic<std::int64_t>> open = std::make_shared<std::atomic<std::int64_t>>(0);

    unsigned short port() const;
};

// Ends the servers it is given, from any thread: each serveConnections given
// it returns, its listening socket closed and its I/O threads stopped. A
// server given it after stop() returns at once.
class ServerStop {
public:
    void stop();
    bool stopped() const;
    // Registers the context of a server; false when stop() came first.
    bool attach(std::shared_ptr<asio::io_context> io);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::weak_ptr<asio::io_context>> servers_;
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
// descriptors left, an aborted handshake) only pause accepting. With `stop`,
// stop() ends serving too: the return is then an empty Error, the listening
// socket closed.
Error serveConnections(Listener& listener, const ConnectionLimits& limits, ServeFn serve, RequestLanes lanes = {},
                       std::size_t ioThreads = kDefaultIoThreads, ServerStop* stop = nullptr);

}  // namespace chainflow
