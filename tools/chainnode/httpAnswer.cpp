/*
 * Turns one parsed HTTP request into a complete response, with no I/O on the connection.
 * answerRequest checks the credentials, records the request if a recorder is set, then picks a
 * refusal or passes the body to answerRpc under the chain's read call. Refusals and RPC replies
 * set their headers in different orders, and those orders are part of the output.
 */
#include "httpAnswer.hpp"

#include <ctime>

namespace {

constexpr const char* kDefaultContentType = "text/html; charset=ISO-8859-1";

// Body first, then the headers in the order the node's HTTP layer writes them.
Response textAnswer(http::status status, unsigned version, std::string body) {
    Response res{status, version};
    res.set(http::field::date, httpDateNow());
    res.body() = std::move(body);
    // Derives Content-Length from the body, so the body must be in place by now. Content-Type is
    // set afterwards to come last among the headers.
    res.prepare_payload();
    res.set(http::field::content_type, kDefaultContentType);
    return res;
}

// The match is on the raw target: "/wallet" without its closing slash is refused, and so is "/"
// followed by a query.
bool servesRpc(std::string_view path) { return path == "/" || path.substr(0, 8) == "/wallet/"; }

}  // namespace

std::string httpDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(buf, n);
}

Response emptyAnswer(http::status status, unsigned version) { return textAnswer(status, version, {}); }

Response answerRequest(const Request& request, const ServedChain& chain, const AnswerConfig& config,
                       simdjson::dom::parser& parser) {
    std::optional<std::string_view> authHeader;
    if (auto it = request.find(http::field::authorization); it != request.end()) authHeader = it->value();
    const AuthResult auth = checkBasicAuth(authHeader, config.credentials);

    // Runs before routing, so requests that end in 404, 405 or 401 are recorded as well, together
    // with the outcome of the credential check.
    if (config.recorder) {
        RecordedRequest record;
        record.method = request.method_string();
        record.path = request.target();
        record.version = request.version();
        for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
        record.auth = auth;
        record.body = request.body();
        config.recorder->record(record);
    }

    const unsigned version = request.version();
    Response res;
    // The order decides which refusal wins: an unknown path gets 404 and a GET gets 405 even when
    // the credentials are missing.
    if (!servesRpc(request.target())) {
        res = emptyAnswer(http::status::not_found, version);
    } else if (request.method() != http::verb::post) {
        res = textAnswer(http::status::method_not_allowed, version, "JSONRPC server handles only POST requests");
    } else if (auth == AuthResult::Missing || auth == AuthResult::Mismatched) {
        res = Response{http::status::unauthorized, version};
        res.set(http::field::www_authenticate, "Basic realm=\"jsonrpc\"");
        res.set(http::field::date, httpDateNow());
        res.prepare_payload();
        res.set(http::field::content_type, kDefaultContentType);
    } else {
        // The whole reply is built inside the callback, so the chain reference is not used after
        // read returns.
        RpcReplyText reply = chain.read([&](const Chain& c) { return answerRpc(request.body(), c, config.failures, parser); });
        res = Response{static_cast<http::status>(reply.status), version};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::date, httpDateNow());
        res.body() = std::move(reply.body);
        res.prepare_payload();
    }
    // Set once here so that each branch follows the client's wish to keep or end the connection.
    res.keep_alive(request.keep_alive());
    return res;
}
