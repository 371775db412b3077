#include "chain/nodeConnection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a complete answer on a connection that is not kept, the longest wait
// for the node to close first.
constexpr std::chrono::milliseconds kPeerCloseWait{5};

// The node was asked to close the connection after its answer. Waiting for it
// to do so leaves the connection's TIME_WAIT on the node's side, with its
// listening port, instead of on one of this machine's ephemeral ports, where
// it would keep a server started here later from listening on that port. A
// node closes at once; one that keeps the connection open, or goes on
// sending, is closed on after kPeerCloseWait in all.
void awaitPeerClose(tcp::socket& socket) {
    const auto until = std::chrono::steady_clock::now() + kPeerCloseWait;
    char discard[512];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(socket.native_handle(), discard, sizeof discard, 0);
        if (n <= 0) break;
    }
    beast::error_code ec;
    socket.close(ec);
}

// "60s" for whole seconds, else the duration text ("1.5s", "300ms").
std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return durationText(limit);
}

// One exchange's steps on one socket, each run until it completes or the
// deadline passes; at the deadline the socket is closed, which ends the step.
class TimedSteps {
public:
    TimedSteps(asio::io_context& io, tcp::socket& socket, NodeDeadline deadline)
        : io_(io), socket_(socket), timer_(io) {
        if (!deadline) return;
        timer_.expires_at(*deadline);
        timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;  // cancelled: the exchange ended in time
            timedOut_ = true;
            beast::error_code ignored;
            socket_.close(ignored);
        });
    }
    ~TimedSteps() {
        timer_.cancel();
        io_.restart();
        io_.poll();  // runs the cancelled wait, which refers to this object
    }
    TimedSteps(const TimedSteps&) = delete;
    TimedSteps& operator=(const TimedSteps&) = delete;

    // Starts an operation with `start(handler)` and runs it to its end; its
    // error, or operation_aborted once the deadline has passed.
    template <class Start>
    beast::error_code step(Start start) {
        bool done = false;
        beast::error_code result;
        io_.restart();  // the step before may have left it out of work, which stops it
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        while (!done) {
            // Past the deadline, an operation that opens the socket again (a connect trying the
            // next address) is closed on again, until it gives up.
            if (timedOut_) {
                beast::error_code ignored;
                socket_.close(ignored);
            }
            if (io_.run_one() == 0) break;
        }
        if (timedOut_) return asio::error::operation_aborted;
        return result;
    }

    bool timedOut() const { return timedOut_; }

private:
    asio::io_context& io_;
    tcp::socket& socket_;
    asio::steady_timer timer_;
    bool timedOut_ = false;
};

}  // namespace

NodeDeadline callDeadline(const NodeSettings& settings) {
    if (settings.timeout.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + settings.timeout;
}

struct NodeConnection::Open {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;  // may hold bytes read past an answer
    bool connected = false;
};

NodeConnection::NodeConnection(NodeSettings settings, NodeReuse reuse) : settings_(std::move(settings)), reuse_(reuse) {}

NodeConnection::~NodeConnection() = default;

bool NodeConnection::isOpen() const { return open_ && open_->connected; }

NodeExchange NodeConnection::post(std::string_view what, const std::string& body, NodeDeadline deadline) {
    const std::string target = fmt::format("Post \"http://{}/\"", settings_.address);
    if (!isOpen()) open_ = std::make_unique<Open>();
    Open& c = *open_;
    NodeExchange out;
    bool answerBegun = false;
    auto fail = [&](const TimedSteps& steps, ErrorKind kind, std::string text) {
        if (steps.timedOut()) {
            kind = ErrorKind::Unreachable;
            text = fmt::format("{}: no complete answer from the node within {}", what, limitText(settings_.timeout));
        }
        out.error = Error::make(kind, std::move(text));
        out.beforeAnswer = !answerBegun && !steps.timedOut();
        beast::error_code ignored;
        c.socket.close(ignored);
        c.connected = false;
    };

    {
        beast::error_code ec;
        if (!c.connected) {
            const HostPort hp = splitAddress(settings_.address);
            tcp::resolver resolver(c.io);
            auto endpoints = resolver.resolve(hp.host, hp.port, ec);
            if (ec) {
                open_.reset();
                out.error = Error::make(ErrorKind::Unreachable,
                                        fmt::format("{}: dial tcp: lookup {}: {}", target, hp.host, ec.message()));
                return out;
            }
            TimedSteps steps(c.io, c.socket, deadline);
            ec = steps.step([&](auto handler) { asio::async_connect(c.socket, endpoints, handler); });
            if (ec) {
                fail(steps, ErrorKind::Unreachable, fmt::format("{}: dial tcp {}: {}", target, settings_.address, ec.message()));
                out.beforeAnswer = false;  // not a kept connection found closed
                return out;
            }
            c.connected = true;
        }
    }

    TimedSteps steps(c.io, c.socket, deadline);
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, settings_.address);
    req.set(http::field::user_agent, "chainflow");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, basicAuthorization(settings_.user, settings_.pass));
    if (reuse_ == NodeReuse::CloseAfterEach) req.set(http::field::connection, "close");
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec = steps.step([&](auto handler) { http::async_write(c.socket, req, handler); });
    if (ec) {
        fail(steps, ErrorKind::Unreachable, fmt::format("{}: write: {}", target, ec.message()));
        return out;
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxNodeReplyBytes);
    ec = steps.step([&](auto handler) { http::async_read_header(c.socket, c.buffer, parser, handler); });
    if (ec) {
        answerBegun = parser.got_some() || c.buffer.size() != 0;
        fail(steps, ErrorKind::Unreachable, fmt::format("{}: {}", target, ec.message()));
        return out;
    }
    answerBegun = true;
    ec = steps.step([&](auto handler) { http::async_read(c.socket, c.buffer, parser, handler); });
    if (ec && ec != http::error::end_of_stream) {
        fail(steps, ErrorKind::BadReply, fmt::format("error reading json reply: {}", ec.message()));
        return out;
    }
    out.reply.status = parser.get().result_int();
    out.reply.body = std::move(parser.get().body());
    if (reuse_ == NodeReuse::CloseAfterEach) {
        awaitPeerClose(c.socket);
        c.connected = false;
    } else if (!parser.get().keep_alive() || ec) {
        c.socket.close(ec);
        c.connected = false;
    }
    return out;
}

}  // namespace chainflow
