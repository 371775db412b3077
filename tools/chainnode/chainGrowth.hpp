// chainGrowth: a generated chain that grows while it is served: a block on the
// tip every so often, and reorganisations of the tip at the heights planned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "servedChain.hpp"

// When the tip is at `height`, the next step replaces its top `depth` blocks by `depth + 1` new ones.
struct ReorgAt {
    std::uint64_t height = 0;
    std::uint64_t depth = 0;
};

struct GrowthPlan {
    std::chrono::milliseconds every{0};      // 0: the chain does not grow
    std::optional<std::uint64_t> maxBlocks;  // blocks added by growth at most (reorganisations aside)
    std::vector<ReorgAt> reorgs;
};

// "HEIGHT:DEPTH", DEPTH from 1 to HEIGHT; nullopt for anything else.
std::optional<ReorgAt> parseReorgAt(const std::string& text);

// Runs the plan on its own thread from construction until destruction (which
// waits for a step under way), or until nothing in the plan is left to do.
// Writes one line per step to standard output. The served chain must be a
// generated one made with KeepGenerator::Yes, and must outlive this.
class ChainGrowth {
public:
    ChainGrowth(ServedChain& chain, GrowthPlan plan);
    ~ChainGrowth();
    ChainGrowth(const ChainGrowth&) = delete;
    ChainGrowth& operator=(const ChainGrowth&) = delete;

    // Starts the thread; an error when the system gives none.
    Error start();

private:
    void run();
    // One step; false when nothing in the plan is left to do.
    bool step();

    ServedChain& chain_;
    const GrowthPlan plan_;
    std::vector<bool> reorgDone_;  // per planned reorganisation; touched by the thread only
    std::uint64_t grown_ = 0;      // likewise
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};
