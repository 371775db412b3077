/*
 * Talks JSON-RPC to a bitcoin node over HTTP, with a new connection for each call.
 * NodeClient::call writes the request body, hands it to post, and parses what comes back; the
 * account and block count readers then turn the result into typed values. Failures travel in the
 * error member of each returned struct, which must be looked at before the value: Unreachable
 * means no reply header was read, BadReply that an answer came but could not be used.
 */
#include "nodeClient.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Three bytes become four characters of six bits each; a short last group is padded with '='. "ab"
// is 0x61 0x62, split into 24, 22 and 8, which gives "YWI=".
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to unsigned char stop bytes from 0x80 up being sign-extended over their
        // neighbours' bits.
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes may be left over; an empty input or a multiple of three takes neither
    // branch. The single byte "a" gives "YQ==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" split at its last colon; brackets around an IPv6 host dropped;
// an empty port is HTTP's default.
HostPort splitAddress(const std::string& address) {
    // The last colon is used because an IPv6 host has colons of its own: "[::1]:8332" splits into
    // "[::1]" and "8332", and the brackets go in the next step. Without a colon the whole address
    // is the host.
    const size_t colon = address.rfind(':');
    HostPort hp{address, ""};
    if (colon != std::string::npos) {
        hp.host = address.substr(0, colon);
        hp.port = address.substr(colon + 1);
    }
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
        hp.host = hp.host.substr(1, hp.host.size() - 2);
    if (hp.port.empty()) hp.port = "80";
    return hp;
}

// Applies to each poll separately, so data that keeps arriving starts the wait again.
constexpr int kPeerCloseWaitMs = 1000;

// The node was asked to close the connection after its reply. Waiting for it
// to do so leaves the connection's TIME_WAIT on the node's side, with its
// listening port, instead of on one of this machine's ephemeral ports, where
// it would keep a server started here later from listening on that port. A
// node that keeps the connection open is closed on after a second.
void awaitPeerClose(tcp::socket& socket) {
    char discard[512];
    for (;;) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        // Zero is the timeout and a negative value a failed poll; both go straight to the close.
        if (::poll(&p, 1, kPeerCloseWaitMs) <= 0) break;
        const ssize_t n = ::recv(socket.native_handle(), discard, sizeof discard, 0);
        if (n <= 0) break;
    }
    // The reply is already in hand, so an error from the close is taken in `ec` and ignored rather
    // than thrown.
    beast::error_code ec;
    socket.close(ec);
}

// An error leaves `body` empty, but `status` can still be set when the body broke off after a good
// header.
struct HttpReply {
    unsigned status = 0;
    std::string body;
    Error error;
};

// Sends one request and reads one reply. The HTTP status is passed on without being judged, so
// call() can still read the JSON error a node sends along with a failure status.
HttpReply post(const NodeSettings& settings, const std::string& body) {
    const std::string target = fmt::format("Post \"http://{}/\"", settings.address);
    const HostPort hp = splitAddress(settings.address);
    asio::io_context io;
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(hp.host, hp.port, ec);
    if (ec) return {0, "", Error::make(ErrorKind::Unreachable, fmt::format("{}: dial tcp: lookup {}: {}", target, hp.host, ec.message()))};
    tcp::socket socket(io);
    // Tries the resolved endpoints in turn until one accepts; `ec` is set only when none did.
    asio::connect(socket, endpoints, ec);
    if (ec) return {0, "", Error::make(ErrorKind::Unreachable, fmt::format("{}: dial tcp {}: {}", target, settings.address, ec.message()))};

    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, settings.address);
    req.set(http::field::user_agent, "chainflow");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, "Basic " + base64(settings.user + ":" + settings.pass));
    // Asks the node to close first, which awaitPeerClose relies on.
    req.set(http::field::connection, "close");
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(socket, req, ec);
    if (ec) return {0, "", Error::make(ErrorKind::Unreachable, fmt::format("{}: write: {}", target, ec.message()))};

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Has to be set before reading starts; a longer reply then fails the read instead of growing
    // in memory.
    parser.body_limit(kMaxNodeReplyBytes);
    // The header is read on its own so that a failure in the body can still report the status, and
    // as BadReply instead of Unreachable.
    http::read_header(socket, buffer, parser, ec);
    if (ec) return {0, "", Error::make(ErrorKind::Unreachable, fmt::format("{}: {}", target, ec.message()))};
    const unsigned status = parser.get().result_int();
    http::read(socket, buffer, parser, ec);
    if (ec && ec != http::error::end_of_stream)
        return {status, "", Error::make(ErrorKind::BadReply, fmt::format("error reading json reply: {}", ec.message()))};
    awaitPeerClose(socket);
    return {status, std::move(parser.get().body()), {}};
}

}  // namespace

// Puts `s` in double quotes with escapes, for error texts and for the method name in a request.
// The \a, \v and \x forms are not JSON, so only text without such bytes may go into a request
// body.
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
        // The length is checked first because the loop below reads the continuation bytes. Lead
        // bytes that cannot start a sequence have length 0 and fail here.
        bool valid = len > 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // The second-byte limits refuse what the bit pattern alone lets through: overlong forms
        // after E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
        if (valid && len == 3 && c == 0xE0) valid = static_cast<unsigned char>(s[i + 1]) >= 0xA0;
        if (valid && len == 3 && c == 0xED) valid = static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (valid && len == 4 && c == 0xF0) valid = static_cast<unsigned char>(s[i + 1]) >= 0x90;
        if (valid && len == 4 && c == 0xF4) valid = static_cast<unsigned char>(s[i + 1]) < 0x90;
        if (!valid) {
            hexByte(c);
            // Only the lead byte is consumed, so the next one is judged afresh: E2 followed by 'A'
            // comes out as \xe2A.
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// `paramsJson` is pasted in unchanged and must already be valid JSON, such as "[]". `result` may
// be used only when `error` is ok.
RpcReply NodeClient::call(std::string_view method, std::string_view paramsJson) {
    std::string body = "{\"jsonrpc\":\"1.0\",\"method\":";
    body += quoteText(method);  // method names are plain ASCII words
    body += ",\"params\":";
    body += paramsJson;
    // In the format string the last two braces are one literal brace that closes the object. The
    // id advances even when the call then fails.
    body += fmt::format(",\"id\":{}}}", nextId_++);

    RpcReply reply;
    HttpReply http = post(settings_, body);
    if (!http.error.ok()) {
        reply.error = std::move(http.error);
        return reply;
    }
    auto notReply = [&] {
        return Error::make(ErrorKind::BadReply,
                           fmt::format("status code: {}, response: {}", http.status, quoteText(http.body)));
    };
    // The parser owns the memory that `result` points into, so it travels in the reply and must
    // live as long as the result is used.
    reply.parser = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element root;
    simdjson::dom::object object;
    // get() returns an error code, so true means failure. A body that is not a JSON object, such
    // as an HTML error page, ends here with its status in the text.
    if (reply.parser->parse(http.body).get(root) || root.get_object().get(object)) {
        reply.error = notReply();
        return reply;
    }
    simdjson::dom::element error;
    // A missing or null "error" member counts as success.
    if (!object["error"].get(error) && !error.is_null()) {
        simdjson::dom::object e;
        std::int64_t code = 0;
        std::string_view message;
        // An error object needs an integer code and a string message to be passed on, for example
        // as "-5: Block not found"; any other shape is reported with the whole body.
        if (error.get_object().get(e) || e["code"].get_int64().get(code) || e["message"].get_string().get(message)) {
            reply.error = notReply();
            return reply;
        }
        reply.error = Error::make(ErrorKind::BadReply, fmt::format("{}: {}", code, message));
        return reply;
    }
    // A default element cannot be looked at, so a missing "result" fails the
    // call the way decoding an empty result does.
    if (object["result"].get(reply.result))
        reply.error = Error::make(ErrorKind::BadReply, "unexpected end of JSON input");
    return reply;
}

// Amounts are kept as whole units of 1e-8 coin, so 0.1 becomes 10000000. After a bad entry the
// amounts read before it are still in the map.
Accounts listAccounts(NodeClient& client) {
    Accounts accounts;
    RpcReply reply = client.call("listaccounts", "[]");
    if (!reply.error.ok()) {
        accounts.error = std::move(reply.error);
        return accounts;
    }
    simdjson::dom::object object;
    if (reply.result.get_object().get(object)) {
        accounts.error = Error::make(ErrorKind::BadReply, "json: cannot read the accounts: the result is not an object");
        return accounts;
    }
    for (auto [name, value] : object) {
        double coins = 0;
        if (value.get_double().get(coins)) {
            accounts.error = Error::make(ErrorKind::BadReply, fmt::format("json: the amount of account {} is not a number", quoteText(name)));
            return accounts;
        }
        const double units = coins * 1e8;
        // Keeps the value below 2^63, about 9.22e18, so that llround cannot overflow.
        if (!std::isfinite(units) || std::fabs(units) >= 9.2e18) {
            accounts.error = Error::make(ErrorKind::BadReply, "invalid bitcoin amount");
            return accounts;
        }
        // Rounded rather than cut off, since the product can land just below the whole number
        // meant.
        accounts.amounts[std::string(name)] = std::llround(units);
    }
    return accounts;
}

BlockCount getBlockCount(NodeClient& client) {
    BlockCount count;
    RpcReply reply = client.call("getblockcount", "[]");
    if (!reply.error.ok()) {
        count.error = std::move(reply.error);
        return count;
    }
    // Only a JSON integer is accepted; 5.0 or null is an error.
    if (reply.result.get_int64().get(count.count))
        count.error = Error::make(ErrorKind::BadReply, "json: cannot read the block count: the result is not an integer");
    return count;
}

// Prints the shortest decimal that reads back as the same double, without an exponent: 150000000
// gives "1.5 BTC" and 1 gives "0.00000001 BTC".
std::string amountText(std::int64_t units) {
    const double coins = static_cast<double>(units) / 1e8;
    // The largest magnitude is about 9.2e10, far shorter than the buffer, so to_chars cannot run
    // out of room.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, coins, std::chars_format::fixed);
    return std::string(buf, res.ptr) + " BTC";
}
