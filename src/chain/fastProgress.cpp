/*
 * Keeps running totals as blocks are decided and reports them. Each block feeds the progress line,
 * and after each batch a run-log line may follow when standard error is no terminal.
 */
#include "chain/fastProgress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

FastProgress::FastProgress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void FastProgress::atBlock(const WalkBlock& b, std::int64_t transactions) {
    line_.atBlock(b.block.height, b.block.confirmations);
    height_ = b.block.height;
    // The block itself counts as one confirmation: height 100 with 3 confirmations puts the tip at
    // 102.
    tip_ = b.block.height + static_cast<std::int64_t>(b.block.confirmations) - 1;
    for (std::int64_t k = 0; k < transactions; ++k) line_.transactionDone();
    transactions_ += transactions;
}

void FastProgress::batchDone() {
    if (terminal_) return;
    const auto now = Clock::now();
    if (now - lastLog_ < kLogProgressEvery) return;
    const double seconds = std::chrono::duration<double>(now - lastLog_).count();
    // The rate covers only the time since the previous line, at least kLogProgressEvery, so the
    // divisor is not zero.
    logLine(fmt::format("fast walk: block {} of {}, {} transactions, {:.0f} tx/s", height_, tip_, transactions_,
                        static_cast<double>(transactions_ - loggedTransactions_) / seconds));
    lastLog_ = now;
    loggedTransactions_ = transactions_;
}

}  // namespace chainflow
