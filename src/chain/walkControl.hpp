// walkControl: what a caller of the fast walk may ask of it beyond its
// configuration: a height to stop at, a stop request seen between batches,
// outages tried again without end, and reports of its progress and failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stopSignal.hpp"

namespace chainflow {

// A batch whose records, progress record and hour counters are all stored.
struct WalkBatch {
    std::int64_t blocks = 0;
    std::int64_t transactions = 0;  // those after each block's first, above StartFromBlock
    std::int64_t height = 0;        // of the batch's last block
    std::string hash;
    std::int64_t time = 0;          // the last block's time, seconds since 1970
};

// The outages of the walk's peers ("node", "database"): one run-log line when
// the first of its calls fails, one when the last failing one succeeds again,
// however many calls fail meanwhile. Safe from any thread.
class OutageLog {
public:
    // A call to `peer` failed with `text`, the first time in its row of tries.
    void failed(std::string_view peer, std::string_view text);
    // A call to `peer` that had failed succeeded.
    void answered(std::string_view peer);
    // A call to `peer` that had failed is no longer tried (a stop): no line.
    void abandoned(std::string_view peer);
    // Calls whose tries are under way while `peer` fails.
    int failing(std::string_view peer) const;

private:
    struct Peer {
        int failing = 0;
        std::chrono::steady_clock::time_point since{};
    };
    Peer& of(std::string_view peer);
    mutable std::mutex mutex_;
    Peer node_, database_;
};

struct WalkControl {
    // Made: the walk ends after the batch being written (or abandons it) and
    // releases its lease; a wait between tries ends at once.
    const StopSignal* stop = nullptr;
    // No block above this height is walked; negative: up to the tip.
    std::int64_t stopAboveHeight = -1;
    // Set: a node or database that cannot be reached is tried again without
    // end, with pauses growing to a minute, its outages written by `outages`
    // instead of one line per failure.
    OutageLog* outages = nullptr;
    // The closing lines written when the walk ends.
    bool closingLines = true;
    // After each batch stored.
    std::function<void(const WalkBatch&)> batchWritten;
    // The run-log text of each failed node or database call.
    std::function<void(const std::string&)> callFailed;

    bool stopped() const { return stop != nullptr && stop->requested(); }
};

// How a fast walk ended.
struct WalkSummary {
    std::int64_t realBlocks = 0;  // as the closing lines count them
    std::int64_t blocks = 0;      // blocks stored by this walk
    bool stopped = false;         // the stop request ended it
};

}  // namespace chainflow
