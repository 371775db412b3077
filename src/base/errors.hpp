// errors: the one error type every fallible call returns, and check().
#pragma once

#include <string>
#include <utility>

namespace chainflow {

// MethodNotFound: a peer that was reached and accepted the request does not
// offer the method asked for (JSON-RPC code -32601). LeaseHeld: another
// process holds the lease on a store this one would write (or took it).
enum class ErrorKind { None, NotFound, Unreachable, BadReply, BadInput, Io, MethodNotFound, LeaseHeld };

// Empty on success. Dropping a returned Error is a compile error, so every
// call site picks its grade: check(), a fatal log or a start-up stop.
struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::None;
    std::string text;  // the run-log text; empty on success

    bool ok() const { return kind == ErrorKind::None; }
    bool isNotFound() const { return kind == ErrorKind::NotFound; }

    static Error none() { return {}; }
    static Error make(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }
    static Error notFound() { return Error{ErrorKind::NotFound, "not found"}; }
};

// Writes a present `error` to the run log as one line and returns false;
// returns true for an empty one and writes nothing. Never stops the process.
bool check(const Error& error);

}  // namespace chainflow
