#include "chain/batchNodeClient.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "chain/nodeHttp.hpp"

namespace chainflow {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct BatchNodeClient::Connection {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
};

BatchNodeClient::BatchNodeClient(NodeSettings settings, std::chrono::seconds ioWait)
    : settings_(std::move(settings)), ioWait_(ioWait) {}

BatchNodeClient::~BatchNodeClient() = default;

Error BatchNodeClient::callBatch(const std::vector<NodeCall>& calls, const EachReply& each) {
    // A kept-alive connection the node has closed meanwhile (nodes close idle
    // ones) fails at once; the calls only read, so they go once more on a new one.
    const bool reused = connection_ != nullptr;
    Error e = send(calls, each);
    if (reused && e.kind == ErrorKind::Unreachable) e = send(calls, each);
    return e;
}

Error BatchNodeClient::send(const std::vector<NodeCall>& calls, const EachReply& each) {
    const std::string target = fmt::format("Post \"http://{}/\"", settings_.address);
    auto unreachable = [&](std::string_view what, const beast::error_code& ec) {
        connection_.reset();
        return Error::make(ErrorKind::Unreachable, fmt::format("{}: {}: {}", target, what, ec.message()));
    };
    std::string body = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) body += ',';
        body += fmt::format("{{\"jsonrpc\":\"1.0\",\"method\":\"{}\",\"params\":{},\"id\":{}}}", calls[i].method,
                            calls[i].paramsJson, nextId_++);
    }
    body += ']';

    beast::error_code ec;
    if (!connection_) {
        auto fresh = std::make_unique<Connection>();
        const auto [host, port] = splitAddress(settings_.address);
        tcp::resolver resolver(fresh->io);
        auto endpoints = resolver.resolve(host, port, ec);
        if (ec) return unreachable("lookup " + host, ec);
        asio::connect(fresh->socket, endpoints, ec);
        if (ec) return unreachable("dial tcp " + settings_.address, ec);
        const timeval wait{static_cast<time_t>(ioWait_.count()), 0};
        ::setsockopt(fresh->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fresh->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        connection_ = std::move(fresh);
    }
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, settings_.address);
    req.set(http::field::user_agent, "chainflow");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, basicAuthorization(settings_.user, settings_.pass));
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(connection_->socket, req, ec);
    if (ec) return unreachable("write", ec);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxNodeReplyBytes);
    http::read(connection_->socket, connection_->buffer, parser, ec);
    if (ec) return unreachable("read", ec);
    const bool keep = parser.get().keep_alive();
    const unsigned status = parser.get().result_int();
    const std::string reply = std::move(parser.get().body());
    if (!keep) connection_.reset();

    auto notReplies = [&] {
        return Error::make(ErrorKind::BadReply, fmt::format("status code: {}, response: {}", status,
                                                            quoteText(reply.substr(0, 200))));
    };
    simdjson::dom::element root;
    simdjson::dom::array replies;
    if (parser_.parse(reply).get(root) || root.get_array().get(replies) || replies.size() != calls.size())
        return notReplies();
    std::size_t index = 0;
    for (simdjson::dom::element item : replies) {
        simdjson::dom::object object;
        if (item.get_object().get(object)) return notReplies();
        RpcErrorRead rpcError = readRpcError(object);
        if (rpcError.shape == RpcErrorRead::Shape::Malformed) {
            each(index++, Error::make(ErrorKind::BadReply, "the node's error is not an error object"), item);
            continue;
        }
        if (rpcError.shape == RpcErrorRead::Shape::Present) {
            each(index++, std::move(rpcError.error), item);
            continue;
        }
        simdjson::dom::element result;
        if (object["result"].get(result)) {
            each(index++, Error::make(ErrorKind::BadReply, "unexpected end of JSON input"), item);
            continue;
        }
        each(index++, Error{}, result);
    }
    return {};
}

}  // namespace chainflow
