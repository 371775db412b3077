#include "base/stopSignal.hpp"

namespace chainflow {

void StopSignal::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    changed_.notify_all();
}

bool StopSignal::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration span) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, span, [&] { return requested_; });
}

}  // namespace chainflow
