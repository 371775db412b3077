// One raw HTTP exchange over a real connection, for unit tests of the servers.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace chainflow {

// Sends `request` over a new connection to `address`:`port` and returns all
// that is answered until the server closes (or 10 seconds pass without a byte).
inline std::string rawExchange(const std::string& address, unsigned short port, const std::string& request) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (ec) return "connect: " + ec.message();
    const timeval patience{10, 0};  // a test that goes wrong ends instead of waiting for good
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    char buf[4096];
    for (;;) {
        const size_t n = socket.read_some(asio::buffer(buf), ec);
        answer.append(buf, n);
        if (ec) break;
    }
    return answer;
}

}  // namespace chainflow
