/*
 * Draws one status line from counters that atBlock() and transactionDone() update. Both end in
 * redrawWhenDue(), which limits how often the line changes, adds a sample to a small window and
 * has lineText() work out rates from the oldest sample until now. `drawn_` tells whether the line
 * is on screen, so clear() and consoleLine() know whether there is something to lift off.
 */
#include "chain/walkProgress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;  // a progress line is worth no retry
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// "1h2m3s", "4m0s", "7s".
std::string roughDuration(double seconds) {
    // Rounds to the nearest second before splitting, so 3599.6 gives "1h0m0s" and not a minute
    // part of 60.
    const auto s = static_cast<std::int64_t>(seconds + 0.5);
    if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
    if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
    return fmt::format("{}s", s);
}

}  // namespace

WalkProgress::WalkProgress()
    : active_(::isatty(STDERR_FILENO) == 1), sharesStdout_(active_ && ::isatty(STDOUT_FILENO) == 1) {}

WalkProgress::~WalkProgress() { clear(); }

void WalkProgress::atBlock(std::int64_t height, std::uint64_t confirmations) {
    if (!active_) return;
    height_ = height;
    const auto ahead = static_cast<std::int64_t>(confirmations > 0 ? confirmations - 1 : 0);
    // Compares with the room left above `height`, as the sum itself could overflow; height 100
    // with 6 confirmations gives tip 105.
    tip_ = ahead > INT64_MAX - height ? INT64_MAX : height + ahead;
    redrawWhenDue();
}

void WalkProgress::transactionDone() {
    if (!active_) return;
    ++transactions_;
    redrawWhenDue();
}

void WalkProgress::consoleLine(std::string_view text) {
    if (!sharesStdout_ || !drawn_) {
        chainflow::consoleLine(text);
        if (active_) redrawWhenDue();
        return;
    }
    // The line must go first, or the text would land on top of its remains.
    clear();
    chainflow::consoleLine(text);
    draw();
    redrawWhenDue();
}

void WalkProgress::redrawWhenDue() {
    const Clock::time_point now = Clock::now();
    if (drawn_ && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    // A full window drops its oldest sample; 12 samples at 250 ms apart span 11 gaps, 2.75 s.
    if (sampleCount_ == kSamples) {
        for (std::size_t i = 1; i < kSamples; ++i) samples_[i - 1] = samples_[i];
        --sampleCount_;
    }
    samples_[sampleCount_++] = {now, transactions_, height_};
    line_ = lineText(now);
    draw();
}

std::string WalkProgress::lineText(Clock::time_point now) const {
    const double share = tip_ > 0 ? 100.0 * static_cast<double>(height_) / static_cast<double>(tip_) : 100.0;
    std::string text = fmt::format("height {} ({:.1f}% of chain)", height_, share);
    const Sample& oldest = samples_[0];
    const double span = std::chrono::duration<double>(now - oldest.at).count();
    // The first draw has only the sample just taken, so there is no span to divide by.
    if (sampleCount_ < 2 || span <= 0) return text + "  measuring...";
    const double txRate = static_cast<double>(transactions_ - oldest.transactions) / span;
    const double blockRate = static_cast<double>(height_ - oldest.height) / span;
    text += fmt::format("  {:.0f} tx/s", txRate);
    // Skipped while the height stands still, which would divide by zero; 600 blocks to go at 2 a
    // second read "5m0s left".
    if (blockRate > 0) text += "  " + roughDuration(static_cast<double>(tip_ - height_) / blockRate) + " left";
    return text;
}

void WalkProgress::draw() {
    if (!active_) return;
    writeStderr("\r" + line_ + "\x1b[K");
    drawn_ = true;
}

void WalkProgress::clear() {
    if (!drawn_) return;
    writeStderr("\r\x1b[K");
    drawn_ = false;
}

}  // namespace chainflow
