// readConfig: the settings records and the one reading of "config.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace chainflow {

struct ServerConfig {
    std::string ServerIP;       // kept, used by nothing
    std::string ServerPort;     // the API server listens on ":" + ServerPort
    std::string WebServerPort;  // the static web server listens on ":" + WebServerPort
    std::vector<std::string> AllowedIPs;
    std::vector<std::string> BlockedIPs;
};

struct MongoConfig {
    std::string IP;        // what follows "mongodb://" in the connection string
    std::string Database;  // empty: the connection string's default database
};

constexpr std::int64_t kDefaultNodeTimeoutSeconds = 60;
// What one tree or path answer gathers at most when config.json does not say:
// about 100 MB of answer and a few hundred MB while it is built.
constexpr std::int64_t kDefaultMaxTreeEdges = 250'000;
// What one tree's console trace prints at most when config.json does not say.
constexpr std::int64_t kDefaultMaxTraceLines = 100'000;
constexpr std::int64_t kMaxNodeTimeoutSeconds = 2147483647;
// Tuning of the fast walk; a key that is missing, zero or negative keeps its default.
struct FastWalkKeysConfig {
    std::int64_t CacheMiB = 0;
    std::int64_t BatchTransactions = 0;
    std::int64_t FetchBlocks = 0;
    std::int64_t NodeConnections = 0;
    std::int64_t RetrySeconds = 0;
    std::int64_t Verbosity = 0;
};

// The follow mode's rounds; a key that is missing, zero or negative keeps its default.
constexpr std::int64_t kDefaultPollSeconds = 10;
constexpr std::int64_t kDefaultConfirmations = 3;
struct FollowKeysConfig {
    std::int64_t PollSeconds = 0;    // between two questions to the node for its tip
    std::int64_t PollMilliseconds = 0;  // the same in milliseconds, ahead of PollSeconds (tests, benchmarks)
    std::int64_t Confirmations = 0;  // a block is walked once it has this many (1: the tip itself)
};

struct Config {
    std::string User;  // node basic-auth user name
    std::string Pass;  // node basic-auth password; never logged
    std::string Host;
    std::string Port;
    std::string GenesisTx;  // kept, used by nothing
    std::string GenesisBlock;
    std::int64_t StartFromBlock = 0;
    // The most one node call may take, in seconds; 0: no limit.
    std::int64_t NodeTimeoutSeconds = kDefaultNodeTimeoutSeconds;
    ServerConfig Server;
    MongoConfig Mongodb;
    // Connection limits of both HTTP servers; a missing key keeps its default.
    std::int64_t HttpRequestTimeoutSeconds = 30;
    std::int64_t HttpIdleTimeoutSeconds = 60;
    std::int64_t HttpMaxConnections = 10000;
    // Threads for the API's heavy routes (0 or negative: one per core) and the
    // heavy requests that may wait for one (negative: 64; 0: no limit).
    std::int64_t HttpHeavyWorkers = 0;
    std::int64_t HttpHeavyQueue = 64;
    // The most edges one address tree or path answer gathers before it stops; 0: no limit.
    std::int64_t MaxTreeEdges = kDefaultMaxTreeEdges;
    // The most console lines one tree's trace prints (and run-log lines its
    // failed reads write); 0: no limit.
    std::int64_t MaxTraceLines = kDefaultMaxTraceLines;
    // "fast": the fast walk; "follow": the fast walk while serving, then the
    // tip as it grows; empty: the standard one; anything else is logged at the walk's start.
    std::string WalkMode;
    FastWalkKeysConfig FastWalk;
    FollowKeysConfig Follow;
};

// The largest config file read; a larger one is refused like an unreadable one.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// The settings of the JSON file at `path`. Never fails: a read error and
// every decoding error go to the run log through check(), and what could not
// be decoded stays empty.
Config readConfig(const std::string& path);

// Decodes `content` into `out` (expected as constructed) by the file's rules and
// returns the first decoding error, or an empty Error. Content that is not one
// well-formed JSON text leaves `out` untouched.
Error decodeConfig(std::string_view content, Config& out);

}  // namespace chainflow
