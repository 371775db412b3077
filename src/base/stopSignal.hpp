// stopSignal: a request to stop, made once from one thread and seen by the
// others, with waits that end early when it is made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace chainflow {

class StopSignal {
public:
    // Makes the request for `reason`; every wait ends. Later calls do nothing.
    void request(std::string reason = "a stop request");
    bool requested() const;
    // The reason of the request; empty before it.
    std::string reason() const;
    // Waits `span`, or less when the request is (or was) made; true when it was.
    bool waitFor(std::chrono::steady_clock::duration span) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;
    std::string reason_;
};

}  // namespace chainflow
