// batchNodeClient: JSON-RPC batches to the node over one kept-alive HTTP/1.1
// connection. A batch is one POST whose body is a JSON array of calls; the
// node answers an array of replies, in any order, each with the id of its
// call. The connection is opened on first use and again after any failure.
// A batch call as a whole (connect, request, the complete answer) has the
// time limit of the settings. Use from one thread; one client per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "base/errors.hpp"
#include "chain/nodeConnection.hpp"
#include "chain/nodeHttp.hpp"

namespace chainflow {

struct NodeCall {
    std::string method;
    std::string paramsJson;  // a JSON array text
};

class BatchNodeClient {
public:
    explicit BatchNodeClient(NodeSettings settings);
    BatchNodeClient(const BatchNodeClient&) = delete;
    BatchNodeClient& operator=(const BatchNodeClient&) = delete;

    // Called for every call of a batch, in the order of the calls, with the
    // call's own error (an RPC error "<code>: <message>") or its result (valid
    // for this call only).
    using EachReply = std::function<void(std::size_t index, const Error& error, simdjson::dom::element result)>;

    // Sends `calls` as one batch and, when the whole answer is good, hands
    // each reply to `each`; otherwise nothing is handed on and the error is
    // the batch's: Unreachable when no whole answer came in time, BadReply
    // when the answer is not an array holding one reply, by id, to each call
    // (a missing, unknown or repeated id fails the batch).
    Error callBatch(const std::vector<NodeCall>& calls, const EachReply& each);

private:
    Error handOn(const NodeReply& reply, std::size_t calls, std::int64_t firstId, const EachReply& each);
    NodeConnection connection_;
    std::int64_t nextId_ = 1;
    simdjson::dom::parser parser_;
};

// What a batch is called in the run log: its method, with the number of
// calls when there are several ("getblock (a batch of 10 calls)").
std::string batchLabel(const std::vector<NodeCall>& calls);

}  // namespace chainflow
