// walkRetry: how the fast walk meets a node or a database it cannot reach:
// the same step again after a growing pause, until a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/errors.hpp"

namespace chainflow {

// Tries a step again after a transport failure, with a pause that doubles from
// kFirstRetryPause up to kLongestRetryPause, until `limit` has passed since the
// first failure of the row. One run-log line per failure.
class Retry {
public:
    static constexpr std::chrono::milliseconds kFirstRetryPause{250};
    static constexpr std::chrono::milliseconds kLongestRetryPause{10'000};

    explicit Retry(std::chrono::seconds limit) : limit_(limit) {}

    // False when the time is up; otherwise logs `what` failed, waits and
    // returns true.
    bool again(std::string_view what, const Error& error);
    // The step succeeded: the next failure starts a new row.
    void succeeded() { failing_ = false; }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::seconds limit_;
    bool failing_ = false;
    Clock::time_point since_{};
    std::chrono::milliseconds pause_{kFirstRetryPause};
};

// The final error of a walk whose `peer` ("node", "database") did not answer
// for `seconds`, the last failure being `last`.
Error gaveUp(std::string_view peer, std::int64_t seconds, const Error& last);

}  // namespace chainflow
