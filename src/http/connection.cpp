#include "http/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/httpDate.hpp"
#include "http/sniff.hpp"

namespace chainflow {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// A time limit longer than this counts as none, so that no deadline overflows the clock.
constexpr auto kLongestTimeLimit = std::chrono::hours(24 * 365 * 100);

using Clock = std::chrono::steady_clock;

// The reading side of one connection, as Beast's parser reads it: each read
// waits no later than the deadline of the phase the connection is in. Answers
// are written to the socket itself, with no deadline.
class DeadlineReader {
public:
    DeadlineReader(tcp::socket& socket, const ConnectionLimits& limits) : socket_(socket), limits_(limits) {}

    // A request is under way (a new connection, or bytes of the next request
    // already read): it must be whole within the request limit from now.
    void startRequest() {
        idle_ = false;
        deadline_ = deadlineAfter(limits_.requestTimeout);
    }
    // The connection waits for its next request: the idle limit runs until
    // its first byte, the request limit from there.
    void startIdle() {
        idle_ = true;
        deadline_ = deadlineAfter(limits_.idleTimeout);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
        if (!waitReadable(ec)) return 0;
        const std::size_t n = socket_.read_some(buffers, ec);
        if (n > 0 && idle_) startRequest();
        return n;
    }

    // Only to meet Beast's SyncReadStream; the connection reads with error codes.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    static std::optional<Clock::time_point> deadlineAfter(std::chrono::seconds limit) {
        if (limit <= std::chrono::seconds::zero() || limit > kLongestTimeLimit) return std::nullopt;
        return Clock::now() + limit;
    }

    // True once the socket has bytes or an end to read; `timeout` when the deadline comes first.
    bool waitReadable(beast::error_code& ec) {
        if (!deadline_) return true;
        pollfd wanted{socket_.native_handle(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                ec = beast::error::timeout;
                return false;
            }
            const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) {
                ec = beast::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    const ConnectionLimits& limits_;
    bool idle_ = false;
    std::optional<Clock::time_point> deadline_;
};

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

bool bodyAllowed(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    return code >= 200 && code != 204 && code != 304;
}

// Sends `res` as the answer to a request of `version`, headers alone for HEAD.
bool writeResponse(tcp::socket& socket, Response& res, unsigned version, bool keepAlive, bool head) {
    http::response<http::empty_body> header;
    static_cast<http::fields&>(header) = std::move(res.headers());
    header.version(version);
    header.result(res.status());
    header.set(http::field::date, currentDate());
    const bool withBody = bodyAllowed(res.status());
    if (withBody) {
        if (header.find(http::field::content_type) == header.end() && res.bodySize() > 0)
            header.set(http::field::content_type, detectContentType(res.leadingText(kSniffBytes)));
        header.set(http::field::content_length, std::to_string(res.bodySize()));
    } else {
        header.erase(http::field::content_length);
    }
    header.keep_alive(keepAlive);

    beast::error_code ec;
    const bool sendBody = withBody && !head;
    // The common answer, headers and one text, goes out in one gathered write.
    if (sendBody && res.body().size() == 1 && std::holds_alternative<std::string>(res.body().front())) {
        http::response<http::string_body> whole(std::move(header.base()));
        whole.body() = std::move(std::get<std::string>(res.body().front()));
        http::write(socket, whole, ec);
        return !ec;
    }
    http::response_serializer<http::empty_body> serializer(header);
    http::write_header(socket, serializer, ec);
    if (ec || !sendBody) return !ec;
    std::string chunk;
    for (const BodyPiece& piece : res.body()) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            asio::write(socket, asio::buffer(*text), ec);
            if (ec) return false;
            continue;
        }
        FileSpan span = std::get<FileSpan>(piece);
        chunk.resize(kFileChunkBytes);
        while (span.length > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(span.length, kFileChunkBytes));
            const ssize_t got = ::pread(res.file().get(), chunk.data(), want, static_cast<off_t>(span.offset));
            if (got <= 0) return false;  // the file shrank or failed: the length sent cannot be kept
            asio::write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), ec);
            if (ec) return false;
            span.offset += static_cast<std::uint64_t>(got);
            span.length -= static_cast<std::uint64_t>(got);
        }
    }
    return true;
}

// A short plain answer to a request that cannot be served; the connection closes after it.
void refuse(tcp::socket& socket, http::status status, std::string_view text) {
    Response res;
    res.setStatus(status);
    res.setHeader(http::field::content_type, "text/plain; charset=utf-8");
    res.write(text);
    (void)writeResponse(socket, res, 11, /*keepAlive=*/false, /*head=*/false);
}

void serveRequests(tcp::socket& socket, const ServeFn& serve, const ConnectionLimits& limits,
                   const std::string& remote) {
    beast::flat_buffer buffer;  // may already hold the start of the next request
    DeadlineReader reader(socket, limits);
    reader.startRequest();  // a new connection is opened to send a request
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxRequestHeaderBytes);
        parser.body_limit(kMaxRequestBodyBytes);
        beast::error_code ec;
        http::read(reader, buffer, parser, ec);
        if (ec == http::error::header_limit) return refuse(socket, http::status::request_header_fields_too_large,
                                                           "431 request header fields too large\n");
        if (ec == http::error::body_limit)
            return refuse(socket, http::status::payload_too_large, "413 request entity too large\n");
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(socket, http::status::bad_request, "400 Bad Request\n");
        if (ec) return;  // closed by the client, a time limit passed, or the network failed

        http::request<http::string_body> message = parser.release();
        std::optional<RequestTarget> target = parseTarget(message.target());
        if (!target || !hostIsValid(message)) return refuse(socket, http::status::bad_request, "400 Bad Request\n");
        const unsigned version = message.version();
        const bool keepAlive = message.keep_alive();
        const bool head = message.method_string() == "HEAD";
        Response response;
        if (message.method_string() == "OPTIONS" && message.target() == "*") {
            // A question about the server as a whole, not about a resource: an empty 200.
        } else {
            Request request(std::move(message), std::move(*target), remote);
            try {
                serve(response, request);
            } catch (const std::exception&) {
                return refuse(socket, http::status::internal_server_error, "500 Internal Server Error\n");
            }
        }
        if (!writeResponse(socket, response, version, keepAlive, head) || !keepAlive) return;
        if (buffer.size() > 0) reader.startRequest();
        else reader.startIdle();
    }
}

}  // namespace

std::string remoteAddressText(const tcp::endpoint& peer) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string port = std::to_string(peer.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

void serveConnection(tcp::socket socket, const ServeFn& serve, const ConnectionLimits& limits) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    try {
        serveRequests(socket, serve, limits, remoteAddressText(peer));
    } catch (const std::exception&) {
        // Out of memory or a library failure: this connection ends, the server goes on.
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace chainflow
