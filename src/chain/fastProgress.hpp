// fastProgress: the fast walk's progress: the progress line while standard
// error is a terminal (chain/walkProgress.hpp), otherwise a run-log line every
// kLogProgressEvery. Use from one thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "chain/walkBlock.hpp"
#include "chain/walkProgress.hpp"

namespace chainflow {

class FastProgress {
public:
    static constexpr auto kLogProgressEvery = std::chrono::seconds(5);

    FastProgress();

    // The walk has decided `b`, and so many of its transactions.
    void atBlock(const WalkBlock& b, std::int64_t transactions);
    // A batch is decided: the run-log line, when one is due.
    void batchDone();

private:
    using Clock = std::chrono::steady_clock;
    WalkProgress line_;
    bool terminal_;
    std::int64_t height_ = 0, tip_ = 0, transactions_ = 0, loggedTransactions_ = 0;
    Clock::time_point lastLog_ = Clock::now();
};

}  // namespace chainflow
