/*
 * Grows a generated chain on a thread of its own, one step per interval, once start() has been
 * called. Each step makes a planned reorganisation if one is due at the current tip, and otherwise
 * adds a block until the cap or the chain's limits end the run. Steps change the chain inside
 * ServedChain's change call; the mutex here guards just the stop flag.
 */
#include "chainGrowth.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace {

std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, which refuses "12x"; signs, spaces and
    // numbers past 64 bits fail too.
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ReorgAt> parseReorgAt(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto height = wholeNumber(std::string_view(text).substr(0, colon));
    const auto depth = wholeNumber(std::string_view(text).substr(colon + 1));
    // "120:3" passes. "5:6" fails, since the lowest block replaced, height - depth + 1, must be at
    // least 1 to leave block 0 in place.
    if (!height || !depth || *depth < 1 || *depth > *height) return std::nullopt;
    return ReorgAt{*height, *depth};
}

ChainGrowth::ChainGrowth(ServedChain& chain, GrowthPlan plan)
    : chain_(chain), plan_(std::move(plan)), reorgDone_(plan_.reorgs.size(), false) {}

ChainGrowth::~ChainGrowth() {
    {
        // Set under the mutex, so the thread cannot miss the wake-up between testing the flag and
        // going to sleep. The lock is dropped before the join because the thread needs it to
        // finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Error ChainGrowth::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return Error::make(std::string("cannot start the thread that grows the chain: ") + e.what());
    }
    return Error::none();
}

void ChainGrowth::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // True means stopping; a timeout gives false and leads to a step, so the first step comes
        // one interval after the start.
        if (wake_.wait_for(lock, plan_.every, [this] { return stopping_; })) return;
        // Unlocked during the step, so the destructor can set the flag meanwhile.
        lock.unlock();
        const bool more = step();
        lock.lock();
        if (!more) return;
    }
}

bool ChainGrowth::step() {
    return chain_.change([&](Chain& served) {
        GeneratedChain& c = std::get<GeneratedChain>(served);
        const auto tip = static_cast<std::uint64_t>(tipHeight(c));
        for (std::size_t i = 0; i < plan_.reorgs.size(); ++i) {
            if (reorgDone_[i]) continue;
            if (plan_.reorgs[i].height == tip) {
                // Marked before the attempt, so a refused reorganisation is not tried again.
                reorgDone_[i] = true;
                const std::uint64_t depth = plan_.reorgs[i].depth;
                if (!reorganizeChain(c, depth)) {
                    std::printf("reorganisation at height %llu passes the chain's limits; not made\n",
                                static_cast<unsigned long long>(tip));
                } else {
                    std::printf("reorganisation: blocks %llu to %llu replaced, tip %lld %s\n",
                                static_cast<unsigned long long>(tip - depth + 1), static_cast<unsigned long long>(tip),
                                static_cast<long long>(tipHeight(c)), hashHex(blockHashAt(c, tip + 1)).c_str());
                }
                std::fflush(stdout);
                return true;
            }
        }
        // Capped: only a reorganisation at this tip could change the chain, and none is planned.
        if (plan_.maxBlocks && grown_ >= *plan_.maxBlocks) return false;
        if (!growChain(c)) {
            std::printf("the chain has reached its limits; it grows no more\n");
            std::fflush(stdout);
            return false;
        }
        ++grown_;
        std::printf("tip %lld %s\n", static_cast<long long>(tipHeight(c)), hashHex(blockHashAt(c, tip + 1)).c_str());
        std::fflush(stdout);
        return true;
    });
}
