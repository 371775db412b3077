#include "http/connection.hpp"

#include <ctime>
#include <exception>

#include <boost/asio/write.hpp>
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

void serveRequests(tcp::socket& socket, const ServeFn& serve, const std::string& remote) {
    beast::flat_buffer buffer;  // may already hold the start of the next request
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxRequestHeaderBytes);
        parser.body_limit(kMaxRequestBodyBytes);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::header_limit) return refuse(socket, http::status::request_header_fields_too_large,
                                                           "431 request header fields too large\n");
        if (ec == http::error::body_limit)
            return refuse(socket, http::status::payload_too_large, "413 request entity too large\n");
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(socket, http::status::bad_request, "400 Bad Request\n");
        if (ec) return;  // closed by the client, or the network failed

        http::request<http::string_body> message = parser.release();
        std::optional<RequestTarget> target = parseTarget(message.target());
        if (!target) return refuse(socket, http::status::bad_request, "400 Bad Request\n");
        const unsigned version = message.version();
        const bool keepAlive = message.keep_alive();
        const bool head = message.method_string() == "HEAD";
        Request request(std::move(message), std::move(*target), remote);
        Response response;
        try {
            serve(response, request);
        } catch (const std::exception&) {
            return refuse(socket, http::status::internal_server_error, "500 Internal Server Error\n");
        }
        if (!writeResponse(socket, response, version, keepAlive, head) || !keepAlive) return;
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

void serveConnection(tcp::socket socket, const ServeFn& serve) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    try {
        serveRequests(socket, serve, remoteAddressText(peer));
    } catch (const std::exception&) {
        // Out of memory or a library failure: this connection ends, the server goes on.
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace chainflow
