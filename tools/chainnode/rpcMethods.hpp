// rpcMethods: the node's RPC methods, one row each in a table, with the
// checks and error answers of a Bitcoin-style node of the chain's dialect
// (version 0.16, or a current one).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "chain.hpp"
#include "jsonWriter.hpp"

struct RpcError {
    int code = 0;
    std::string message;
};

// The standard codes a node uses.
inline constexpr int kRpcMiscError = -1;
inline constexpr int kRpcTypeError = -3;
inline constexpr int kRpcInvalidAddressOrKey = -5;
inline constexpr int kRpcInvalidParameter = -8;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcParseError = -32700;

// Positional parameters; an absent one and JSON null mean the same.
using Params = std::vector<std::optional<simdjson::dom::element>>;

// Writes the method's "result" into `result`, or returns its error (then `result` is to be dropped).
using MethodBody = std::optional<RpcError> (*)(const Chain& chain, const Params& params, JsonWriter& result);

struct Method {
    std::string_view name;
    std::span<const std::string_view> argNames;  // for parameters given as an object
    std::size_t minParams = 0;
    std::size_t maxParams = 0;
    std::string_view usage;  // the message when the count is wrong
    MethodBody body = nullptr;
    bool inCurrentDialect = true;  // false: a current node no longer offers it
};

// The row for `name` in `dialect`, or nullptr when such a node has no such method.
const Method* findMethod(std::string_view name, Dialect dialect);

// Runs `method` with `params` (a JSON array or object, or absent) against `chain`.
std::optional<RpcError> callMethod(const Method& method, const Chain& chain,
                                   std::optional<simdjson::dom::element> params, JsonWriter& result);
