// server: the TCP listener and the connections' sessions. The accepting
// runs on the calling thread; every connection is an asynchronous session
// served by a fixed pool of threads, woken by one thread that watches the
// sockets whose sessions wait (epoll, one report per wait): a thread reads
// a message as its bytes arrive, runs it once whole and writes the answer,
// so an idle or slow connection holds no thread, and the threads do not
// grow with the connections. Each connection answers OP_MSG with OP_MSG and the
// legacy OP_QUERY hello with OP_REPLY, and is dropped on framing faults;
// others are unaffected. Deadlines: a connection idle for --idleSeconds is
// closed (drivers reconnect), and a message must arrive whole within
// --messageSeconds of its first byte. The open connections and the bytes
// held for messages still arriving are capped across all connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commands.hpp"
#include "error.hpp"

namespace docstore {

struct ListenConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 27017;
    // Connections beyond this many are closed as soon as they are accepted.
    std::size_t maxConnections = 10000;
    // Bytes all connections together may hold for messages not yet complete.
    std::size_t maxIncomingBytes = std::size_t{512} * 1024 * 1024;
    // A connection that sends nothing for this long is closed (0: never).
    std::chrono::seconds idleTimeout{600};
    // A message must arrive whole within this time of its first byte.
    std::chrono::seconds messageDeadline{30};
};

// The bytes held for incomplete incoming messages, shared by all connections.
class IncomingBudget {
public:
    explicit IncomingBudget(std::size_t capacity) : capacity_(capacity) {}
    // Takes `bytes` if that many are free; false (nothing taken) if not.
    bool tryTake(std::size_t bytes);
    void giveBack(std::size_t bytes);
    std::size_t capacity() const { return capacity_; }

private:
    std::mutex m_;
    const std::size_t capacity_;
    std::size_t used_ = 0;
};

class Listener {
public:
    // Binds and listens; the error names the address and the cause.
    static Error open(const ListenConfig& config, Listener& out);
    std::uint16_t port() const;
    // Accepts connections for ever and serves them. A failing accept is
    // retried with a growing pause, logged when it starts failing and when
    // it works again.
    void run(ServerState& state);

private:
    boost::asio::io_context acceptIo_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    ListenConfig config_;
};

// Raises the soft limit of open files to the hard limit, so that many
// connections can be open; returns the limit now in force.
std::uint64_t raiseFileLimit();

}  // namespace docstore
