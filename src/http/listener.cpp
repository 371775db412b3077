#include "http/listener.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "http/connection.hpp"

namespace chainflow {

namespace {

bool parsePort(std::string_view text, unsigned short& port) {
    if (text.empty()) {
        port = 0;
        return true;
    }
    if (text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

Error listenError(std::string_view port, std::string_view step, const boost::system::error_code& ec) {
    return Error::make(ErrorKind::Io, fmt::format("listen tcp :{}: {}: {}", port, step, ec.message()));
}

// Opens, binds and listens on `endpoint`; `step` names the failing call.
boost::system::error_code openAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string& step) {
    boost::system::error_code ec;
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    step = "bind";
    acceptor.bind(endpoint, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return ec;
    }
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// Failures of one accept that say nothing about the listening socket.
bool isPassing(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
           ec == e::try_again || ec == e::would_block || ec == e::timed_out ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
           ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

unsigned short Listener::port() const {
    boost::system::error_code ec;
    return acceptor ? acceptor->local_endpoint(ec).port() : 0;
}

Error listenAll(std::string_view port, Listener& out) {
    unsigned short number = 0;
    if (!parsePort(port, number))
        return Error::make(ErrorKind::BadInput, fmt::format("listen tcp :{}: invalid port", port));
    auto io = std::make_shared<asio::io_context>();
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    std::string step;
    boost::system::error_code ec = openAndListen(*acceptor, tcp::endpoint(tcp::v6(), number), step);
    const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                        ec == boost::system::errc::address_not_available ||
                        ec == boost::system::errc::protocol_not_supported;
    if (ec && noIpv6) ec = openAndListen(*acceptor, tcp::endpoint(tcp::v4(), number), step);
    if (ec) return listenError(port, step, ec);
    out.io = std::move(io);
    out.acceptor = std::move(acceptor);
    return Error::none();
}

Error serveConnections(Listener& listener, ServeFn serve) {
    auto shared = std::make_shared<const ServeFn>(std::move(serve));
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket socket(*listener.io);
        boost::system::error_code ec;
        listener.acceptor->accept(socket, ec);
        if (ec) {
            if (!isPassing(ec)) return listenError(std::to_string(listener.port()), "accept", ec);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(5);
        try {
            std::thread([socket = std::move(socket), io = listener.io, shared]() mutable {
                serveConnection(std::move(socket), *shared);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection is dropped, the server goes on.
        }
    }
}

}  // namespace chainflow
