// server: the TCP listener and one thread per connection. Each connection
// reads whole messages (bounded by maxMessageSizeBytes), answers OP_MSG with
// OP_MSG and the legacy OP_QUERY hello with OP_REPLY, and drops the
// connection on framing faults; other connections are unaffected. The
// open connections and the bytes held for messages still arriving are
// capped across all connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "commands.hpp"
#include "error.hpp"

namespace docstore {

struct ListenConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 27017;
    // Connections beyond this many are closed as soon as they are accepted.
    std::size_t maxConnections = 1024;
    // Bytes all connections together may hold for messages not yet complete.
    std::size_t maxIncomingBytes = std::size_t{512} * 1024 * 1024;
};

// The bytes held for incomplete incoming messages, shared by all connections.
class IncomingBudget {
public:
    explicit IncomingBudget(std::size_t capacity) : capacity_(capacity) {}
    // Takes `bytes`, waiting up to `wait` for others to give theirs back.
    // False when they could not be had in time (nothing is taken then).
    bool take(std::size_t bytes, std::chrono::milliseconds wait);
    void giveBack(std::size_t bytes);
    std::size_t capacity() const { return capacity_; }

private:
    std::mutex m_;
    std::condition_variable freed_;
    const std::size_t capacity_;
    std::size_t used_ = 0;
};

// What every connection shares besides the store.
struct ConnectionShared {
    ServerState& state;
    IncomingBudget budget;
    std::atomic<std::size_t> open{0};
};

class Listener {
public:
    // Binds and listens; the error names the address and the cause.
    static Error open(const ListenConfig& config, Listener& out);
    std::uint16_t port() const;
    // Accepts connections for ever, each served on its own thread. A failing
    // accept is retried with a growing pause, logged when it starts failing
    // and when it works again.
    void run(ServerState& state);

private:
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    ListenConfig config_;
};

// Serves one connection until the peer closes it or a framing fault.
void serveConnection(boost::asio::ip::tcp::socket socket, ConnectionShared& shared, std::int64_t connectionId);

}  // namespace docstore
