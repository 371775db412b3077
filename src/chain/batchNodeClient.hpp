// batchNodeClient: JSON-RPC batches to the node over one kept-alive HTTP/1.1
// connection. A batch is one POST whose body is a JSON array of calls; the
// node answers an array of replies in the same order. The connection is
// opened on first use and again after any failure. Each socket read and write
// waits at most the given time. Use from one thread; one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/errors.hpp"
#include "chain/nodeClient.hpp"

namespace chainflow {

struct NodeCall {
    std::string method;
    std::string paramsJson;  // a JSON array text
};

class BatchNodeClient {
public:
    BatchNodeClient(NodeSettings settings, std::chrono::seconds ioWait);
    ~BatchNodeClient();
    BatchNodeClient(const BatchNodeClient&) = delete;
    BatchNodeClient& operator=(const BatchNodeClient&) = delete;

    // Called for every call of a batch, in order, with the call's own error
    // (an RPC error "<code>: <message>") or its result (valid for this call only).
    using EachReply = std::function<void(std::size_t index, const Error& error, simdjson::dom::element result)>;

    // Sends `calls` as one batch and hands each reply to `each`. The returned
    // error is the batch's: Unreachable when no whole answer came (nothing was
    // handed on), BadReply when the answer is not an array of one reply per call.
    Error callBatch(const std::vector<NodeCall>& calls, const EachReply& each);

private:
    struct Connection;
    Error send(const std::vector<NodeCall>& calls, const EachReply& each);
    NodeSettings settings_;
    std::chrono::seconds ioWait_;
    std::unique_ptr<Connection> connection_;
    std::int64_t nextId_ = 1;
    simdjson::dom::parser parser_;
};

}  // namespace chainflow
