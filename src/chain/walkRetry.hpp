// walkRetry: how the fast walk meets a node or a database it cannot reach:
// the same step again after a growing pause, until a time limit, or without
// end under a control with an outage log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/errors.hpp"
#include "chain/walkControl.hpp"

namespace chainflow {

// Tries a step again after a transport failure, with a pause that doubles from
// kFirstRetryPause up to kLongestRetryPause, until `limit` has passed since the
// first failure of the row. One run-log line per failure. Under a control with
// an outage log: without end, pauses up to kLongestOutagePause, the outage's
// lines written by that log. A stop request of the control ends the tries.
class Retry {
public:
    static constexpr std::chrono::milliseconds kFirstRetryPause{250};
    static constexpr std::chrono::milliseconds kLongestRetryPause{10'000};
    static constexpr std::chrono::milliseconds kLongestOutagePause{60'000};

    explicit Retry(std::chrono::seconds limit, const WalkControl& control = kNoControl, std::string_view peer = "node")
        : limit_(limit), control_(control), peer_(peer) {}
    ~Retry();
    Retry(const Retry&) = delete;
    Retry& operator=(const Retry&) = delete;

    // False when the time is up or a stop was requested; otherwise logs `what`
    // failed (unless an outage log is there), waits and returns true.
    bool again(std::string_view what, const Error& error);
    // The step succeeded: the next failure starts a new row.
    void succeeded();

private:
    static const WalkControl kNoControl;
    using Clock = std::chrono::steady_clock;
    std::chrono::seconds limit_;
    const WalkControl& control_;
    std::string_view peer_;
    bool failing_ = false;
    Clock::time_point since_{};
    std::chrono::milliseconds pause_{kFirstRetryPause};
};

// The final error of a walk whose `peer` ("node", "database") did not answer
// for `seconds`, the last failure being `last`.
Error gaveUp(std::string_view peer, std::int64_t seconds, const Error& last);

}  // namespace chainflow
