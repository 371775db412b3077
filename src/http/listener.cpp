#include "http/listener.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

void ServerStop::stop() {
    std::vector<std::weak_ptr<asio::io_context>> servers;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        servers.swap(servers_);
    }
    for (auto& weak : servers)
        if (auto io = weak.lock()) io->stop();
}

bool ServerStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool ServerStop::attach(std::shared_ptr<asio::io_context> io) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    servers_.push_back(std::move(io));
    return true;
}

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

namespace {

// The I/O contexts that serve a server's connections, each run by one thread
// of its own: a connection's every step runs on the one thread of its
// context, with no lock between connections.
class IoThreads {
public:
    explicit IoThreads(std::size_t count) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            auto io = std::make_unique<asio::io_context>(1);
            auto guard = asio::make_work_guard(*io);
            try {
                std::thread thread([context = io.get()] { runUntilStopped(*context); });
                contexts_.push_back(std::move(io));
                guards_.push_back(std::move(guard));
                threads_.push_back(std::move(thread));
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones made serve
            }
        }
    }
    ~IoThreads() {
        for (auto& io : contexts_) io->stop();
        for (std::thread& t : threads_) t.join();
    }

    bool empty() const { return contexts_.empty(); }
    // Stops every context; their threads end, nothing is destroyed.
    void stopAll() {
        for (auto& io : contexts_) io->stop();
    }
    // The context of the next connection, in turn.
    asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

    // Runs `io` until it is stopped; a handler's exception (out of memory) is
    // dropped and the loop goes on.
    static void runUntilStopped(asio::io_context& io) {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception&) {
            }
        }
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// The accept loop of one server: accepts while fewer than the most
// connections are open, and starts a session for each on the next I/O
// thread. Every step runs on the listener's context, which the thread that
// called serveConnections runs.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    AcceptLoop(Listener& listener, std::shared_ptr<const ServerParts> parts, IoThreads& io)
        : listener_(listener), acceptContext_(listener.io), pauseTimer_(*listener.io), parts_(std::move(parts)), io_(io) {}

    void start() { accept(); }

    // The failure that ended accepting for good, once the listener's context stopped.
    const Error& failure() const { return failure_; }

private:
    void accept() {
        const std::size_t most = parts_->limits.maxConnections;
        if (most > 0 && open_ >= most) {
            waiting_ = true;  // a closing connection starts the next accept
            return;
        }
        asio::io_context& home = io_.empty() ? *listener_.io : io_.next();
        listener_.acceptor->async_accept(home, [self = shared_from_this()](boost::system::error_code ec,
                                                                          tcp::socket socket) {
            self->accepted(ec, std::move(socket));
        });
    }

    void accepted(boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            if (!isPassing(ec)) {
                failure_ = listenError(std::to_string(listener_.port()), "accept", ec);
                listener_.io->stop();
                return;
            }
            pauseTimer_.expires_after(pause_);
            pause_ = std::min(pause_ * 2, std::chrono::milliseconds(1000));
            pauseTimer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->accept(); });
            return;
        }
        pause_ = std::chrono::milliseconds(5);
        ++open_;
        ++*listener_.open;
        startSession(std::move(socket), parts_, [self = shared_from_this()] {
            // A session may close after a stop has unwound the listener: the
            // loop's own share of its context keeps that context there.
            asio::post(*self->acceptContext_, [self] { self->closed(); });
        });
        accept();
    }

    void closed() {
        --open_;
        --*listener_.open;
        if (waiting_) {
            waiting_ = false;
            accept();
        }
    }

    Listener& listener_;
    std::shared_ptr<asio::io_context> acceptContext_;  // the listener's, shared
    asio::steady_timer pauseTimer_;
    std::shared_ptr<const ServerParts> parts_;
    IoThreads& io_;
    std::size_t open_ = 0;   // sessions started and not yet closed
    bool waiting_ = false;   // accepting waits for a connection to close
    std::chrono::milliseconds pause_{5};
    Error failure_;
};

}  // namespace

Error serveConnections(Listener& listener, const ConnectionLimits& limits, ServeFn serve, RequestLanes lanes,
                       std::size_t ioThreads, ServerStop* stop) {
    if (stop && !stop->attach(listener.io)) return Error::none();
    auto parts = std::make_shared<const ServerParts>(ServerParts{std::move(serve), limits, std::move(lanes)});
    auto threads = std::make_unique<IoThreads>(ioThreads);
    IoThreads& io = *threads;
    auto loop = std::make_shared<AcceptLoop>(listener, parts, io);
    loop->start();
    // Kept running while accepting waits for a connection to close: only a
    // failure of the listening socket stops it.
    auto keep = asio::make_work_guard(*listener.io);
    IoThreads::runUntilStopped(*listener.io);
    if (stop && stop->stopped()) {
        // The process ends after a stop: the listening socket is closed and the
        // I/O threads stopped, but what their sessions and the pending accept
        // hold is kept as it is, so that no handler outlives the context it
        // refers to.
        boost::system::error_code ignored;
        listener.acceptor->close(ignored);
        io.stopAll();
        (void)threads.release();
        (void)new std::shared_ptr<AcceptLoop>(std::move(loop));
        (void)new std::shared_ptr<asio::io_context>(listener.io);
        (void)new std::unique_ptr<tcp::acceptor>(std::move(listener.acceptor));
        return Error::none();
    }
    return loop->failure();
}

}  // namespace chainflow
