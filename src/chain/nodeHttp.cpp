/*
 * Prepares what goes into a node request and interprets the error part of what comes back. The
 * functions share no state, and each result depends on the arguments alone. NodeConnection::post()
 * splits the address before it connects and builds the authorization value anew for each request.
 */
#include "chain/nodeHttp.hpp"

#include <fmt/format.h>

#include "base/jsonString.hpp"

namespace chainflow {

namespace {

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Testing i + 2 rather than size() - 2 keeps short input from wrapping below zero; zero to two
    // bytes remain for the padded tail.
    for (; i + 2 < in.size(); i += 3) {
        // Without the unsigned casts, a byte from 0x80 up could turn negative and index outside
        // the alphabet. "Man" is 0x4D616E, split into 19, 22, 5, 46: "TWFu".
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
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

}  // namespace

void appendRpcCall(std::string& out, std::string_view method, std::string_view paramsJson, std::int64_t id) {
    out += "{\"jsonrpc\":\"1.0\",\"method\":";
    appendJsonString(out, method);
    out += ",\"params\":";
    // Goes in unescaped, so the caller must pass valid JSON.
    out += paramsJson;
    out += ",\"id\":";
    out += std::to_string(id);
    out += '}';
}

std::string basicAuthorization(std::string_view user, std::string_view pass) {
    std::string credentials(user);
    credentials += ':';
    credentials += pass;
    return "Basic " + base64(credentials);
}

HostPort splitAddress(const std::string& address) {
    // "[::1]:80" gives "[::1]" and "80"; an IPv6 host needs its port, or its own last colon would
    // split it.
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

RpcErrorRead readRpcError(simdjson::dom::object answer) {
    simdjson::dom::element error;
    if (answer["error"].get(error) || error.is_null()) return {};
    simdjson::dom::object e;
    std::int64_t code = 0;
    std::string_view message;
    // The order matters: `e` is filled before its members are read, and the first failure ends the
    // test.
    if (error.get_object().get(e) || e["code"].get_int64().get(code) || e["message"].get_string().get(message))
        return {.shape = RpcErrorRead::Shape::Malformed, .error = {}};
    constexpr std::int64_t kMethodNotFound = -32601;
    return {.shape = RpcErrorRead::Shape::Present,
            .error = Error::make(code == kMethodNotFound ? ErrorKind::MethodNotFound : ErrorKind::BadReply,
                                 fmt::format("{}: {}", code, message))};
}

}  // namespace chainflow
