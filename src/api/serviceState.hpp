// serviceState: where this process stands, for GET /status and GET /metrics:
// its mode and start, the walk's progress and failures as the walk reports
// them, the node's height as last asked, and the API's requests and open
// connections. Every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace chainflow {

// The upper bounds of the request duration histogram's buckets, in seconds.
inline constexpr std::array<double, 11> kDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class ServiceState {
public:
    using SystemClock = std::chrono::system_clock;
    using SteadyClock = std::chrono::steady_clock;

    // `mode`: "standard", "fast", "follow" or "serve".
    ServiceState(std::string mode, SystemClock::time_point startedAt);

    // The walk's side.
    void setWalking(bool walking);
    void setNodeHeight(std::int64_t height);
    void batchStored(std::int64_t blocks, std::int64_t transactions, SteadyClock::time_point at = SteadyClock::now());
    // The run-log text of a failed node or database call.
    void callFailed(std::string line);

    // The API's side.
    void requestDone(std::string_view route, int code, double seconds);
    void watchConnections(std::shared_ptr<const std::atomic<std::int64_t>> open);

    struct Snapshot {
        std::string mode;
        bool walking = false;
        std::optional<std::int64_t> nodeHeight;
        double transactionsPerSecond = 0;  // over the last minute
        SystemClock::time_point startedAt;
        std::optional<std::string> lastError;
        std::int64_t blocksTotal = 0, transactionsTotal = 0, errorsTotal = 0;
    };
    Snapshot snapshot(SteadyClock::time_point now = SteadyClock::now()) const;

    // The Prometheus text (format 0.0.4) of every metric, the stored height
    // as given (none: an empty store, or one that could not be read).
    std::string metricsText(std::optional<std::int64_t> storedHeight) const;

private:
    struct RouteStats {
        std::map<int, std::int64_t> byCode;
        std::array<std::int64_t, kDurationBuckets.size()> buckets{};  // not cumulative
        std::int64_t count = 0;
        double sum = 0;
    };

    mutable std::mutex mutex_;
    const std::string mode_;
    const SystemClock::time_point startedAt_;
    bool walking_ = false;
    SteadyClock::time_point walkingSince_{};
    std::optional<std::int64_t> nodeHeight_;
    std::optional<std::string> lastError_;
    std::int64_t blocks_ = 0, transactions_ = 0, errors_ = 0;
    std::deque<std::pair<SteadyClock::time_point, std::int64_t>> recent_;  // transactions stored, the last minute
    std::map<std::string, RouteStats, std::less<>> routes_;
    std::shared_ptr<const std::atomic<std::int64_t>> open_;
};

// `t` as RFC 3339 text in UTC, to the second: "2026-01-02T15:04:05Z".
std::string rfc3339Utc(ServiceState::SystemClock::time_point t);

}  // namespace chainflow
