// httpAnswer: the node's answer to one HTTP request, decided without any
// socket: routing, method, authentication, then the JSON-RPC body.
#pragma once

#include <optional>
#include <vector>

#include <boost/beast/http.hpp>
#include <simdjson.h>

#include "basicAuth.hpp"
#include "servedChain.hpp"
#include "recorder.hpp"
#include "rpcRequest.hpp"

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct AnswerConfig {
    std::optional<Credentials> credentials;  // none: requests are not checked
    std::vector<FailRule> failures;
    Recorder* recorder = nullptr;  // none: nothing is recorded
};

// The answer to `request`, with the headers a node sends. Records the request first.
Response answerRequest(const Request& request, const ServedChain& chain, const AnswerConfig& config,
                       simdjson::dom::parser& parser);

// A bodiless answer with `status` (e.g. 400, 413), as the node's HTTP layer sends it.
Response emptyAnswer(http::status status, unsigned version);

// The Date header's value for now: "Sun, 20 Dec 2026 01:38:18 GMT".
std::string httpDateNow();
