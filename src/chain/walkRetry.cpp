#include "chain/walkRetry.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

bool Retry::again(std::string_view what, const Error& error) {
    const auto now = Clock::now();
    if (!failing_) {
        failing_ = true;
        since_ = now;
        pause_ = kFirstRetryPause;
    }
    if (now - since_ >= limit_) return false;
    logLine(fmt::format("fast walk: {} failed, trying again: {}", what, error.text));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause_, limit_ - (now - since_)));
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestRetryPause);
    return true;
}

Error gaveUp(std::string_view peer, std::int64_t seconds, const Error& last) {
    return Error::make(ErrorKind::Unreachable,
                       fmt::format("fast walk stopped: the {} did not answer for {} s ({}); the next run goes on "
                                   "from the last stored block",
                                   peer, seconds, last.text));
}

}  // namespace chainflow
