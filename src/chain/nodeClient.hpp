// nodeClient: the connection to the node, JSON-RPC 1.0 over plain HTTP.
//
// Every call is one HTTP/1.1 POST to "/" on a new TCP connection, closed after
// the reply, carrying basic authentication, "Content-Type: application/json"
// and "Connection: close". Ids start at 1 per client and rise by one per
// request. A call has the time limit of its settings as a whole; no retry.
// Use from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "chain/nodeConnection.hpp"
#include "chain/nodeHttp.hpp"

namespace chainflow {

class NodeClient {
public:
    explicit NodeClient(NodeSettings settings) : connection_(std::move(settings), NodeReuse::CloseAfterEach) {}

    // Reads the "result" of a successful call (valid for the call of `read` only).
    using ReadResult = std::function<Error(simdjson::dom::element result)>;

    // Sends `method` with `paramsJson` (a JSON array text), waits for the reply
    // and hands its "result" to `read`, whose failure is the call's. The error
    // texts: "<code>: <message>" for an RPC error; "status code: N, response:
    // \"...\"" for a body that is no JSON-RPC reply (quoted by
    // quoteExcerpt()); "error reading json reply: ..." for a body that cannot
    // be read; "unexpected end of JSON input" for a reply without a result;
    // "<method>: no complete answer from the node within 60s" for a call over
    // the time limit; the transport's text for a request that gets no reply
    // (nodeConnection.hpp).
    Error call(std::string_view method, std::string_view paramsJson, const ReadResult& read);

private:
    NodeConnection connection_;
    std::int64_t nextId_ = 1;
};

// One node call and the decoding of its result by `decode`, which fills a
// fresh value. On failure the value is empty.
template <class T>
Result<T> callNode(NodeClient& client, std::string_view method, std::string_view paramsJson,
                   Error (*decode)(simdjson::dom::element result, T& out)) {
    T value{};
    Error error = client.call(method, paramsJson, [&](simdjson::dom::element result) { return decode(result, value); });
    if (!error.ok()) return Result<T>::failure(std::move(error));
    return Result<T>::success(std::move(value));
}

// Account name to amount in the smallest unit (1e8 per coin).
using Accounts = std::map<std::string, std::int64_t>;
// "listaccounts" with [].
Result<Accounts> listAccounts(NodeClient& client);

// "getblockcount" with [].
Result<std::int64_t> getBlockCount(NodeClient& client);

// An amount of the smallest unit as coins: "1.5 BTC", "0 BTC", "0.00000001 BTC".
std::string amountText(std::int64_t units);

// `s` double-quoted for a run-log text: quote, backslash and the C escapes
// (\a, \v, ...) escaped, other control bytes and invalid UTF-8 as \xHH.
// Not JSON: requests to the node are written with jsonString().
std::string quoteText(std::string_view s);

// quoteText(s) when `s` has at most `maxBytes` bytes; else quoteText of its
// first `maxBytes` bytes, cut back to the start of a UTF-8 sequence, then
// " ... (N bytes)" with the whole length.
std::string quoteExcerpt(std::string_view s, std::size_t maxBytes = kReplyExcerptBytes);

}  // namespace chainflow
