// server: the TCP listener and one thread per connection. Each connection
// reads whole messages (bounded by maxMessageSizeBytes), answers OP_MSG with
// OP_MSG and the legacy OP_QUERY hello with OP_REPLY, and drops the
// connection on framing faults; other connections are unaffected.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "commands.hpp"
#include "error.hpp"

namespace docstore {

struct ListenConfig {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 27017;
};

class Listener {
public:
    // Binds and listens; the error names the address and the cause.
    static Error open(const ListenConfig& config, Listener& out);
    std::uint16_t port() const;
    // Accepts connections for ever, each served on its own thread.
    void run(ServerState& state);

private:
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Serves one connection until the peer closes it or a framing fault.
void serveConnection(boost::asio::ip::tcp::socket socket, ServerState& state, std::int64_t connectionId);

}  // namespace docstore
