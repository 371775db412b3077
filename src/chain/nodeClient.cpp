#include "chain/nodeClient.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/jsonString.hpp"
#include "chain/nodeHttp.hpp"
#include "base/log.hpp"

namespace chainflow {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {


// The node was asked to close the connection after its reply. Waiting for it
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

// One call's steps on one socket, each run until it completes or the call's
// deadline passes; at the deadline the socket is closed, which ends the step.
class TimedCall {
public:
    TimedCall(asio::io_context& io, tcp::socket& socket) : io_(io), socket_(socket), timer_(io) {}

    // From now on every step ends by `deadline`.
    void limit(std::chrono::steady_clock::time_point deadline) {
        timer_.expires_at(deadline);
        timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;  // cancelled: the call ended in time
            timedOut_ = true;
            beast::error_code ignored;
            socket_.close(ignored);
        });
    }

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

    void finish() {
        timer_.cancel();
        io_.restart();
        io_.poll();  // runs the cancelled wait, which refers to this object
    }

private:
    asio::io_context& io_;
    tcp::socket& socket_;
    asio::steady_timer timer_;
    bool timedOut_ = false;
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

Result<HttpReply> post(const NodeSettings& settings, std::string_view method, const std::string& body) {
    using Reply = Result<HttpReply>;
    const auto started = std::chrono::steady_clock::now();
    const std::string target = fmt::format("Post \"http://{}/\"", settings.address);
    const HostPort hp = splitAddress(settings.address);
    asio::io_context io;
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(hp.host, hp.port, ec);
    if (ec) return Reply::failure(Error::make(ErrorKind::Unreachable, fmt::format("{}: dial tcp: lookup {}: {}", target, hp.host, ec.message())));
    tcp::socket socket(io);
    TimedCall call(io, socket);
    if (settings.timeout.count() > 0) call.limit(started + settings.timeout);
    auto fail = [&](ErrorKind kind, std::string text) {
        if (call.timedOut())
            text = fmt::format("{}: no complete answer from the node within {}", method, limitText(settings.timeout));
        call.finish();
        return Reply::failure(Error::make(call.timedOut() ? ErrorKind::Unreachable : kind, std::move(text)));
    };

    ec = call.step([&](auto handler) { asio::async_connect(socket, endpoints, handler); });
    if (ec) return fail(ErrorKind::Unreachable, fmt::format("{}: dial tcp {}: {}", target, settings.address, ec.message()));

    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, settings.address);
    req.set(http::field::user_agent, "chainflow");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, basicAuthorization(settings.user, settings.pass));
    req.set(http::field::connection, "close");
    req.body() = body;
    req.prepare_payload();
    ec = call.step([&](auto handler) { http::async_write(socket, req, handler); });
    if (ec) return fail(ErrorKind::Unreachable, fmt::format("{}: write: {}", target, ec.message()));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxNodeReplyBytes);
    ec = call.step([&](auto handler) { http::async_read_header(socket, buffer, parser, handler); });
    if (ec) return fail(ErrorKind::Unreachable, fmt::format("{}: {}", target, ec.message()));
    const unsigned status = parser.get().result_int();
    ec = call.step([&](auto handler) { http::async_read(socket, buffer, parser, handler); });
    if (ec && ec != http::error::end_of_stream)
        return fail(ErrorKind::BadReply, fmt::format("error reading json reply: {}", ec.message()));
    call.finish();
    awaitPeerClose(socket);
    return Reply::success(HttpReply{status, std::move(parser.get().body())});
}

}  // namespace

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    static constexpr char kHex[] = "0123456789abcdef";
    auto hexByte = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7f) hexByte(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A valid multi-byte sequence is kept; any other byte is written as \xHH.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool valid = len > 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid && len == 3 && c == 0xE0) valid = static_cast<unsigned char>(s[i + 1]) >= 0xA0;
        if (valid && len == 3 && c == 0xED) valid = static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (valid && len == 4 && c == 0xF0) valid = static_cast<unsigned char>(s[i + 1]) >= 0x90;
        if (valid && len == 4 && c == 0xF4) valid = static_cast<unsigned char>(s[i + 1]) < 0x90;
        if (!valid) {
            hexByte(c);
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

std::string quoteExcerpt(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return quoteText(s);
    std::size_t cut = maxBytes;
    // Back to the first byte of a sequence, so a character is not split into \xHH escapes.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    return fmt::format("{} ... ({} bytes)", quoteText(s.substr(0, cut)), s.size());
}

Error NodeClient::call(std::string_view method, std::string_view paramsJson, const ReadResult& read) {
    std::string body = "{\"jsonrpc\":\"1.0\",\"method\":";
    body += jsonString(method);
    body += ",\"params\":";
    body += paramsJson;
    body += fmt::format(",\"id\":{}}}", nextId_++);

    Result<HttpReply> posted = post(settings_, method, body);
    if (!posted.ok()) return std::move(posted.error);
    const HttpReply& http = posted.value;
    auto notReply = [&] {
        return Error::make(ErrorKind::BadReply,
                           fmt::format("status code: {}, response: {}", http.status, quoteExcerpt(http.body)));
    };
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser.parse(http.body).get(root) || root.get_object().get(object)) return notReply();
    RpcErrorRead rpcError = readRpcError(object);
    if (rpcError.shape == RpcErrorRead::Shape::Malformed) return notReply();
    if (rpcError.shape == RpcErrorRead::Shape::Present) return std::move(rpcError.error);
    // A default element cannot be looked at, so a missing "result" fails the
    // call the way decoding an empty result does.
    simdjson::dom::element result;
    if (object["result"].get(result)) return Error::make(ErrorKind::BadReply, "unexpected end of JSON input");
    return read(result);
}

namespace {

Error decodeAccounts(simdjson::dom::element result, Accounts& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object))
        return Error::make(ErrorKind::BadReply, "json: cannot read the accounts: the result is not an object");
    for (auto [name, value] : object) {
        double coins = 0;
        if (value.get_double().get(coins))
            return Error::make(ErrorKind::BadReply,
                               fmt::format("json: the amount of account {} is not a number", quoteText(name)));
        const double units = coins * 1e8;
        if (!std::isfinite(units) || std::fabs(units) >= 9.2e18)
            return Error::make(ErrorKind::BadReply, "invalid bitcoin amount");
        out[std::string(name)] = std::llround(units);
    }
    return {};
}

Error decodeBlockCount(simdjson::dom::element result, std::int64_t& out) {
    if (result.get_int64().get(out))
        return Error::make(ErrorKind::BadReply, "json: cannot read the block count: the result is not an integer");
    return {};
}

}  // namespace

Result<Accounts> listAccounts(NodeClient& client) { return callNode(client, "listaccounts", "[]", decodeAccounts); }

Result<std::int64_t> getBlockCount(NodeClient& client) {
    return callNode(client, "getblockcount", "[]", decodeBlockCount);
}

std::string amountText(std::int64_t units) {
    const double coins = static_cast<double>(units) / 1e8;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, coins, std::chars_format::fixed);
    return std::string(buf, res.ptr) + " BTC";
}

}  // namespace chainflow
