/*
 * Paces the repeated tries of one step and tracks the current row of failures. again() opens the
 * row and waits, succeeded() closes it, and the destructor hands a row still open to the outage
 * log as abandoned, so each failed() told to that log is matched by one answered() or abandoned().
 */
#include "chain/walkRetry.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

const WalkControl Retry::kNoControl{};

Retry::~Retry() {
    if (failing_ && control_.outages) control_.outages->abandoned(peer_);
}

void Retry::succeeded() {
    if (failing_ && control_.outages) control_.outages->answered(peer_);
    failing_ = false;
}

bool Retry::again(std::string_view what, const Error& error) {
    const auto now = Clock::now();
    const std::string line = fmt::format("fast walk: {} failed, trying again: {}", what, error.text);
    if (control_.callFailed) control_.callFailed(line);
    if (!failing_) {
        failing_ = true;
        since_ = now;
        pause_ = kFirstRetryPause;
        if (control_.outages) control_.outages->failed(peer_, error.text);
    }
    if (control_.stopped()) return false;
    // Taken before the pause doubles, so the waits run 250 ms, 500 ms, 1 s and on.
    Clock::duration wait = pause_;
    if (control_.outages) {
        pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestOutagePause);
    } else {
        if (now - since_ >= limit_) return false;
        logLine(line);
        // Cuts the last wait to the time left: with 3 s to go, a pause of 10 s becomes 3 s.
        wait = std::min<Clock::duration>(pause_, limit_ - (now - since_));
        pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestRetryPause);
    }
    // A stop request during the wait means no further try.
    if (control_.stop) return !control_.stop->waitFor(wait);
    std::this_thread::sleep_for(wait);
    return true;
}

Error gaveUp(std::string_view peer, std::int64_t seconds, const Error& last) {
    return Error::make(ErrorKind::Unreachable,
                       fmt::format("fast walk stopped: the {} did not answer for {} s ({}); the next run goes on "
                                   "from the last stored block",
                                   peer, seconds, last.text));
}

}  // namespace chainflow
