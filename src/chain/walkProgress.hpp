// walkProgress: the walk's progress line on standard error, redrawn in place a
// few times a second, only while standard error is a terminal. Otherwise
// nothing is written there. Use from the walking thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chainflow {

class WalkProgress {
public:
    WalkProgress();
    ~WalkProgress();  // clears the line
    WalkProgress(const WalkProgress&) = delete;
    WalkProgress& operator=(const WalkProgress&) = delete;

    // The walk has fetched the block at `height` with `confirmations` (so the
    // tip is at height + confirmations - 1).
    void atBlock(std::int64_t height, std::uint64_t confirmations);
    // One more transaction handled.
    void transactionDone();
    // A plain console line on standard output; when that is the same terminal,
    // the progress line is lifted off first and drawn again below it.
    void consoleLine(std::string_view text);

private:
    using Clock = std::chrono::steady_clock;
    struct Sample {
        Clock::time_point at;
        std::int64_t transactions = 0;
        std::int64_t height = 0;
    };
    static constexpr std::size_t kSamples = 12;  // the rates look back about three seconds

    void redrawWhenDue();
    std::string lineText(Clock::time_point now) const;
    void draw();
    void clear();

    bool active_ = false;       // standard error is a terminal
    bool sharesStdout_ = false;  // standard output is a terminal too
    bool drawn_ = false;
    std::string line_;
    std::int64_t height_ = 0;
    std::int64_t tip_ = 0;
    std::int64_t transactions_ = 0;
    Sample samples_[kSamples];
    std::size_t sampleCount_ = 0;
    Clock::time_point lastDraw_{};
};

}  // namespace chainflow
