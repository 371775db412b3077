/*
 * Keeps one flag and its reason under a mutex; the first request wins and wakes all waiters.
 */
#include "base/stopSignal.hpp"

namespace chainflow {

void StopSignal::request(std::string reason) {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    reason_ = std::move(reason);
    changed_.notify_all();
}

bool StopSignal::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::string StopSignal::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration span) const {
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping too, so an earlier request returns at once.
    return changed_.wait_for(lock, span, [&] { return requested_; });
}

}  // namespace chainflow
