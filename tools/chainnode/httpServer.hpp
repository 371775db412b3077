// httpServer: the listener and one session per connection (Boost.Beast,
// asynchronous, on one thread or a few), serving answers of httpAnswer.
#pragma once

#include <chrono>
#include <string>

#include "servedChain.hpp"
#include "errors.hpp"
#include "httpAnswer.hpp"

struct ServerConfig {
    std::string bindAddress = "127.0.0.1";  // an IPv4 or IPv6 address
    unsigned short port = 0;                // 0: any free port
    std::chrono::milliseconds latency{0};   // added before every answer
    unsigned threads = 0;                   // 0: the default, one
    AnswerConfig answers;
};

// Binds, writes "listening on HOST:PORT" to standard output (flushed), then
// serves until SIGINT or SIGTERM. Returns an error when it cannot listen.
Error serve(const ServerConfig& config, const ServedChain& chain);
