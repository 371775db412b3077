// stopSignal: a request to stop, made once from one thread and seen by the
// others, with waits that end early when it is made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace chainflow {

class StopSignal {
public:
    // Makes the request; every wait ends. Later calls do nothing.
    void request();
    bool requested() const;
    // Waits `span`, or less when the request is (or was) made; true when it was.
    bool waitFor(std::chrono::steady_clock::duration span) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;
};

}  // namespace chainflow
