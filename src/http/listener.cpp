#include "http/listener.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "http/connection.hpp"

namespace chainflow {

namespace {

// The count of open connections of one server, shared with their threads.
class ConnectionGate {
public:
    explicit ConnectionGate(std::size_t max) : max_(max) {}

    // Waits until fewer than the maximum are open (0: no maximum), then counts one more.
    void enter() {
        std::unique_lock lock(mutex_);
        left_.wait(lock, [this] { return max_ == 0 || open_ < max_; });
        ++open_;
    }

    void leave() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        left_.notify_one();
    }

private:
    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t open_ = 0;  // guarded by mutex_
};

// One place counted by a gate, given back when its owner goes.
class GateSlot {
public:
    explicit GateSlot(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) { gate_->enter(); }
    ~GateSlot() {
        if (gate_) gate_->leave();
    }
    GateSlot(GateSlot&&) = default;
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;
    GateSlot& operator=(GateSlot&&) = delete;

private:
    std::shared_ptr<ConnectionGate> gate_;  // empty once moved from
};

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

Error serveConnections(Listener& listener, const ConnectionLimits& limits, ServeFn serve) {
    auto shared = std::make_shared<const ServeFn>(std::move(serve));
    auto sharedLimits = std::make_shared<const ConnectionLimits>(limits);
    auto gate = std::make_shared<ConnectionGate>(limits.maxConnections);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        GateSlot slot(gate);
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
            // The slot is given back after serveConnection has closed the socket.
            std::thread([slot = std::move(slot), socket = std::move(socket), io = listener.io, shared,
                         sharedLimits]() mutable { serveConnection(std::move(socket), *shared, *sharedLimits); })
                .detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection is dropped, the server goes on.
        }
    }
}

}  // namespace chainflow
