#include "http/connection.hpp"

#include <unistd.h>

#include <array>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/httpDate.hpp"
#include "http/sniff.hpp"

namespace chainflow {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// What an idle connection's first read asks for; the parser takes it from there.
constexpr std::size_t kFirstReadBytes = 4096;
// A time limit longer than this counts as none, so that no deadline overflows the clock.
constexpr auto kLongestTimeLimit = std::chrono::hours(24 * 365 * 100);
// A connection keeps the buffer of its answers' heads up to this size.
constexpr std::size_t kKeptHeadBytes = 4096;

// One Host header, or none in HTTP/1.0 (RFC 9112, 3.2).
bool hostIsValid(const http::request<http::string_body>& message) {
    const std::size_t hosts = message.count(http::field::host);
    return hosts == 1 || (hosts == 0 && message.version() < 11);
}

// The Date value, formatted once per second per thread.
const std::string& currentDate() {
    thread_local std::time_t formattedAt = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formattedAt) {
        text = formatHttpDate(now);
        formattedAt = now;
    }
    return text;
}

// The bytes a Beast serializer writes for `header`: the status line, the
// fields in their order, and the blank line.
void appendHead(std::string& out, const http::response_header<>& header) {
    const unsigned version = header.version();
    const unsigned code = header.result_int();
    const char start[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                          static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    out.append(start, sizeof start);
    out.append(header.reason());
    out.append("\r\n");
    for (const auto& field : header) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
}

bool bodyAllowed(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    return code >= 200 && code != 204 && code != 304;
}

Response plainAnswer(http::status status, std::string_view text) {
    Response res;
    res.setStatus(status);
    res.setHeader(http::field::content_type, "text/plain; charset=utf-8");
    res.write(text);
    return res;
}

// One connection: its stream, its read buffer and parser, and the answer
// being written. Every step runs on the one thread of the stream's I/O
// context; the handler of a request runs on its lane's pool, if any, and
// hands the answer back to that thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const ServerParts> parts, std::function<void()> onClose)
        : stream_(std::move(socket)), parts_(std::move(parts)), onClose_(std::move(onClose)) {}

    ~Session() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (onClose_) onClose_();
    }

    void start() {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
        if (ec) return;
        remote_ = remoteAddressText(peer);
        readRequest(/*started=*/true);  // a new connection is opened to send a request
    }

private:
    // Arms the stream's deadline `limit` from now; no limit for 0.
    void expireAfter(std::chrono::seconds limit) {
        if (limit <= std::chrono::seconds::zero() || limit > kLongestTimeLimit) stream_.expires_never();
        else stream_.expires_after(limit);
    }

    // Reads the next request. A request under way (a new connection, or bytes
    // of it already read) must be whole within the request limit; an idle
    // connection has the idle limit for its first byte, then the request limit.
    void readRequest(bool started) {
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeaderBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        if (started || buffer_.size() > 0) return readWhole();
        expireAfter(parts_->limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return;  // closed by the client, idle too long, or the network failed
                                    self->buffer_.commit(n);
                                    self->readWhole();
                                });
    }

    void readWhole() {
        expireAfter(parts_->limits.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large, "431 request header fields too large\n");
        if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "413 request entity too large\n");
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(http::status::bad_request, "400 Bad Request\n");
        if (ec) return;  // closed by the client, a time limit passed, or the network failed

        http::request<http::string_body> message = parser_->release();
        std::optional<RequestTarget> target = parseTarget(message.target());
        if (!target || !hostIsValid(message)) return refuse(http::status::bad_request, "400 Bad Request\n");
        version_ = message.version();
        keepAlive_ = message.keep_alive();
        head_ = message.method_string() == "HEAD";
        if (message.method_string() == "OPTIONS" && message.target() == "*") {
            // A question about the server as a whole, not about a resource: an empty 200.
            return write(Response{});
        }
        dispatch(std::make_shared<Request>(std::move(message), std::move(*target), remote_));
    }

    // Runs the request on its lane; the answer comes back to the strand.
    void dispatch(std::shared_ptr<Request> request) {
        const RequestLanes& lanes = parts_->lanes;
        const bool heavy = lanes.heavy && lanes.isHeavy && lanes.isHeavy(*request);
        WorkPool* pool = heavy ? lanes.heavy.get() : lanes.light.get();
        if (!pool) {
            // Already on the connection's thread: the answer goes out from here.
            Response response;
            if (!serveOne(response, *request))
                return refuse(http::status::internal_server_error, "500 Internal Server Error\n");
            return write(std::move(response));
        }
        auto run = [self = shared_from_this(), request] {
            Response response;
            const bool served = self->serveOne(response, *request);
            asio::post(self->stream_.get_executor(), [self, response = std::move(response), served]() mutable {
                if (!served) self->refuse(http::status::internal_server_error, "500 Internal Server Error\n");
                else self->write(std::move(response));
            });
        };
        if (pool->trySubmit(std::move(run))) return;
        Response busy;
        try {
            if (lanes.busy) lanes.busy(busy, *request);
            else busy = plainAnswer(http::status::service_unavailable, "503 Service Unavailable\n");
        } catch (const std::exception&) {
            return refuse(http::status::internal_server_error, "500 Internal Server Error\n");
        }
        write(std::move(busy));
    }

    // Runs the server's handler on `request`; false when it threw.
    bool serveOne(Response& response, Request& request) const {
        try {
            parts_->serve(response, request);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // A short plain answer to a request that cannot be served; the connection closes after it.
    void refuse(http::status status, std::string_view text) {
        version_ = 11;
        keepAlive_ = false;
        head_ = false;
        write(plainAnswer(status, text));
    }

    // Sends `response` as the answer, headers alone for HEAD.
    void write(Response response) {
        response_ = std::move(response);
        http::response<http::empty_body> header;
        static_cast<http::fields&>(header) = std::move(response_.headers());
        header.version(version_);
        header.result(response_.status());
        header.set(http::field::date, currentDate());
        const bool withBody = bodyAllowed(response_.status());
        if (withBody) {
            if (header.find(http::field::content_type) == header.end() && response_.bodySize() > 0)
                header.set(http::field::content_type, detectContentType(response_.leadingText(kSniffBytes)));
            header.set(http::field::content_length, std::to_string(response_.bodySize()));
        } else {
            header.erase(http::field::content_length);
        }
        header.keep_alive(keepAlive_);
        sendBody_ = withBody && !head_;
        stream_.expires_never();  // writing has no time limit
        headText_.clear();
        appendHead(headText_, header);

        auto& body = response_.body();
        // The common answer, headers and one text, goes out in one gathered write.
        if (sendBody_ && body.size() == 1 && std::holds_alternative<std::string>(body.front())) {
            const std::array<asio::const_buffer, 2> whole{asio::buffer(headText_),
                                                          asio::buffer(std::get<std::string>(body.front()))};
            asio::async_write(stream_, whole,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
            return;
        }
        asio::async_write(stream_, asio::buffer(headText_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!self->sendBody_) return self->written(ec);
            self->piece_ = 0;
            self->span_.reset();
            self->writePiece();
        });
    }

    // Writes the body's pieces in turn: texts whole, file spans in chunks.
    void writePiece() {
        auto& body = response_.body();
        if (piece_ == body.size()) return written({});
        auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->writePiece();
        };
        if (auto* text = std::get_if<std::string>(&body[piece_])) {
            ++piece_;
            asio::async_write(stream_, asio::buffer(*text), std::move(next));
            return;
        }
        if (!span_) span_ = std::get<FileSpan>(body[piece_]);
        if (span_->length == 0) {
            span_.reset();
            ++piece_;
            return writePiece();
        }
        chunk_.resize(kFileChunkBytes);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(span_->length, kFileChunkBytes));
        const ssize_t got = ::pread(response_.file().get(), chunk_.data(), want, static_cast<off_t>(span_->offset));
        if (got <= 0) return;  // the file shrank or failed: the length sent cannot be kept, so the connection ends
        span_->offset += static_cast<std::uint64_t>(got);
        span_->length -= static_cast<std::uint64_t>(got);
        asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)), std::move(next));
    }

    // The answer is out: the next request, or the end of the connection.
    void written(beast::error_code ec) {
        response_ = Response{};
        if (headText_.capacity() > kKeptHeadBytes) std::string().swap(headText_);
        chunk_.clear();
        chunk_.shrink_to_fit();
        if (ec || !keepAlive_) return;
        readRequest(/*started=*/false);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const ServerParts> parts_;
    std::function<void()> onClose_;
    std::string remote_;
    beast::flat_buffer buffer_;  // may already hold the start of the next request
    std::optional<http::request_parser<http::string_body>> parser_;

    // The request being answered, and its answer.
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;
    bool sendBody_ = false;
    Response response_;
    std::string headText_;  // the answer's status line and headers, kept for the next answer
    std::size_t piece_ = 0;
    std::optional<FileSpan> span_;
    std::string chunk_;
};

}  // namespace

std::string remoteAddressText(const tcp::endpoint& peer) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const bool v6 = address.is_v6();
    std::string text;
    if (v6) text += '[';
    text += address.to_string();
    if (v6) text += ']';
    text += ':';
    text += std::to_string(peer.port());
    return text;
}

void startSession(tcp::socket socket, std::shared_ptr<const ServerParts> parts, std::function<void()> onClose) {
    try {
        std::make_shared<Session>(std::move(socket), std::move(parts), std::move(onClose))->start();
    } catch (const std::exception&) {
        // Out of memory or a library failure: this connection ends, the server
        // goes on. A session never made leaves `onClose` to be run here.
        if (onClose) onClose();
    }
}

}  // namespace chainflow
