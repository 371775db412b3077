// nodeConnection: the HTTP side of both node clients. One connection to the
// node, on which each exchange (one POST to "/" and its complete answer) runs
// under its call's deadline. The request carries the node's host, a user
// agent, "Content-Type: application/json" and basic authentication. Use from
// one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "chain/nodeHttp.hpp"

namespace chainflow {

// When a call must have its whole answer; none: no limit.
using NodeDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline of a call that starts now under `settings.timeout`.
NodeDeadline callDeadline(const NodeSettings& settings);

// A connection closed after each answer ("Connection: close"), or kept alive
// for the next exchange.
enum class NodeReuse { CloseAfterEach, KeepAlive };

struct NodeReply {
    unsigned status = 0;
    std::string body;
};

// One exchange's outcome: the reply, or why there is none.
struct NodeExchange {
    Error error;
    // The failure came before any byte of the answer and not at the deadline:
    // on a kept-alive connection, the node closed it meanwhile.
    bool beforeAnswer = false;
    NodeReply reply;
};

class NodeConnection {
public:
    NodeConnection(NodeSettings settings, NodeReuse reuse);
    ~NodeConnection();
    NodeConnection(const NodeConnection&) = delete;
    NodeConnection& operator=(const NodeConnection&) = delete;

    // Connects unless open, sends `body` and reads the complete answer, each
    // step ending by `deadline`. The error texts: "Post \"http://A/\": dial
    // tcp ..." or "...: write: ..." or "...: <reason>" when no answer came
    // (Unreachable); "error reading json reply: ..." for an answer cut short
    // (BadReply); "<what>: no complete answer from the node within 60s" past
    // the deadline (Unreachable). After a failure the connection is closed.
    NodeExchange post(std::string_view what, const std::string& body, NodeDeadline deadline);

    // A kept-alive connection from an exchange before is open.
    bool isOpen() const;

    const NodeSettings& settings() const { return settings_; }

private:
    struct Open;
    NodeSettings settings_;
    NodeReuse reuse_;
    std::unique_ptr<Open> open_;
};

}  // namespace chainflow
