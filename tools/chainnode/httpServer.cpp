/*
 * Runs the TCP side of the server: a Listener accepts sockets and starts one Session for each, and
 * the Session cycles through header, body, answer and write until the connection ends. Each step
 * starts one asynchronous operation whose handler starts the next, and these handlers hold the
 * shared pointers that keep both objects alive. What to answer is left to answerRequest; limits,
 * timeouts and the configured latency are applied here. serve sets it all up and blocks until
 * SIGINT or SIGTERM.
 */
#include "httpServer.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint64_t kMaxRequestBodyBytes = 1024 * 1024;
constexpr std::uint32_t kMaxRequestHeaderBytes = 8 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);  // the node's own rpcservertimeout
// One thread serves many connections at once (all I/O is asynchronous) and
// hands no work between threads, which gives one-call-at-a-time clients the
// shortest answers; more threads pay only under many busy clients.
constexpr unsigned kDefaultThreads = 1;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Holds references only, so the caller's config and chain must stay alive until serve returns.
struct Shared {
    const ServerConfig& config;
    const ServedChain& chain;
};

void fail(beast::error_code ec, const char* what) {
    std::fprintf(stderr, "chainnode: %s: %s\n", what, ec.message().c_str());
}

// Owns one connection: reads a request, answers it, and goes on while the
// client keeps the connection. Kept alive by its own pending handlers.
class Session : public std::enable_shared_from_this<Session> {
public:
    // timer_ takes its executor from stream_, so stream_ must stay declared before it. That
    // executor is the strand made in Listener::accept, which keeps a session's handlers from
    // overlapping when several threads run.
    Session(tcp::socket socket, const Shared& shared)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), shared_(shared) {}

    void start() {
        // The caller is the listener's handler, outside this session's strand, so the first read
        // is moved onto it.
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::readHeader, shared_from_this()));
    }

private:
    void readHeader() {
        // A parser handles one message, so each request gets a new one. buffer_ is kept, since it
        // may already hold bytes of that request.
        parser_.emplace();
        parser_->body_limit(kMaxRequestBodyBytes);
        parser_->header_limit(kMaxRequestHeaderBytes);
        // Set once per request: the header, a 100 Continue answer and the body share these 30
        // seconds.
        stream_.expires_after(kIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        const auto& req = parser_->get();
        // Such a client may hold its body back until it gets the interim answer, which is why
        // header and body are read in separate steps.
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // A member rather than a local, because the message must live until the asynchronous
            // write ends.
            continueAnswer_.emplace(http::status::continue_, req.version());
            http::async_write(stream_, *continueAnswer_, beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
            return;
        }
        readBody();
    }

    void onContinueSent(beast::error_code ec, std::size_t) {
        if (ec) return close();
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        // Runs to completion on the I/O thread, so with one thread the other connections wait
        // meanwhile.
        response_ = answerRequest(parser_->get(), shared_.chain, shared_.config.answers, json_);
        delayThenWrite();
    }

    // A request that cannot be read whole gets a bodiless refusal and the connection ends.
    void onReadError(beast::error_code ec) {
        // The client has left, the time ran out or the operation was cancelled, so nobody is there
        // to answer. end_of_stream is also the normal end of a kept connection.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted) {
            return close();
        }
        http::status status = http::status::bad_request;
        if (ec == http::error::body_limit) status = http::status::payload_too_large;
        if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
        // Version 11 means HTTP/1.1; the request's own version may not have been read.
        response_ = emptyAnswer(status, 11);
        // After a failed read the start of the next request is unknown, so onWrite must close.
        response_.keep_alive(false);
        delayThenWrite();
    }

    void delayThenWrite() {
        // The wait uses its own timer, and write sets the stream's timeout anew, so a latency
        // above 30 seconds does not use up the time for writing.
        if (shared_.config.latency.count() > 0) {
            timer_.expires_after(shared_.config.latency);
            timer_.async_wait(beast::bind_front_handler(&Session::onDelayed, shared_from_this()));
            return;
        }
        write();
    }

    void onDelayed(beast::error_code ec) {
        if (ec) return close();
        write();
    }

    void write() {
        stream_.expires_after(kIdleTimeout);
        http::async_write(stream_, response_, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        if (ec) return close();
        if (!response_.keep_alive()) return close();
        response_ = {};
        readHeader();
    }

    void close() {
        beast::error_code ec;
        // The error is ignored, as the client may already be gone and the socket is closed next
        // anyway.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;  // may hold the start of the next request
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> continueAnswer_;
    Response response_;
    net::steady_timer timer_;
    simdjson::dom::parser json_;
    const Shared& shared_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, tcp::acceptor acceptor, const Shared& shared)
        : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc), shared_(shared) {}

    void accept() {
        // Each accepted socket gets a strand of its own, so sessions can run in parallel while
        // each stays sequential.
        acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

private:
    void onAccept(beast::error_code ec, tcp::socket socket) {
        // Not accepting again drops the last handler that holds the listener, which ends it.
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: wait a moment instead of spinning.
            fail(ec, "accept");
            retry_.expires_after(kAcceptRetryDelay);
            retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
            return;
        }
        // A failure here is ignored: the connection is served all the same.
        socket.set_option(tcp::no_delay(true), ec);  // each answer is one write; send it at once
        std::make_shared<Session>(std::move(socket), shared_)->start();
        accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    const Shared& shared_;
};

}  // namespace

Error serve(const ServerConfig& config, const ServedChain& chain) {
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(config.bindAddress, ec);
    if (ec) return Error::make("--bind " + config.bindAddress + " is not an IP address");

    const unsigned threads = config.threads != 0 ? config.threads : kDefaultThreads;
    const Shared shared{config, chain};  // outlives the io_context and every session in it
    net::io_context ioc{static_cast<int>(threads)};

    const tcp::endpoint endpoint{address, config.port};
    const std::string where = config.bindAddress + ":" + std::to_string(config.port);
    tcp::acceptor acceptor{ioc};
    if (acceptor.open(endpoint.protocol(), ec); ec) return Error::make("cannot open a socket for " + where + ": " + ec.message());
    // Must come before bind; it lets a restarted server take the port while old connections are
    // still in TIME_WAIT.
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return Error::make("cannot set up " + where + ": " + ec.message());
    if (acceptor.bind(endpoint, ec); ec) return Error::make("cannot listen on " + where + ": " + ec.message());
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return Error::make("cannot listen on " + where + ": " + ec.message());
    // Read back from the socket because a configured port of 0 lets the system choose one.
    const unsigned short port = acceptor.local_endpoint(ec).port();

    std::make_shared<Listener>(ioc, std::move(acceptor), shared)->accept();

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    // Makes run return in each thread without waiting for open connections to finish.
    signals.async_wait([&](beast::error_code, int) { ioc.stop(); });

    const bool v6 = address.is_v6();
    std::printf("listening on %s%s%s:%u\n", v6 ? "[" : "", config.bindAddress.c_str(), v6 ? "]" : "", port);
    // A piped stdout is buffered, so without the flush a process waiting for this line might not
    // see it. The socket is already listening by now.
    std::fflush(stdout);

    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too: 4 threads means 3 started here.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return Error::none();
}
