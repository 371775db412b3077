/*
 * Keeps the store up with the node: each round asks for the tip, walks up to the highest block
 * with enough confirmations, then waits for the poll interval. The callbacks in `control` carry
 * each batch and failure from the walk to the service state and into the round's totals. The first
 * round that completes prints the closing lines of a whole exploration; later ones log a line only
 * when they stored something.
 */
#include "app/followMode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "chain/walkControl.hpp"
#include "chain/walkRecords.hpp"

namespace chainflow {

namespace {

// The pause doubles with each failure in a row: 250 ms, 500 ms, 1 s and so on to 32 s, then 60 s.
constexpr auto kFirstPause = std::chrono::milliseconds(250);
constexpr auto kLongestPause = std::chrono::seconds(60);

// The totals of one round's batches.
struct RoundCounts {
    std::int64_t blocks = 0, transactions = 0, height = -1;
};

}  // namespace

void followTip(const FollowSettings& settings, const ChainStore& store, ServiceState& service,
               const StopSignal& stop) {
    NodeClient client(settings.node);
    OutageLog outages;
    RoundCounts round;
    // The callbacks and pointers refer to locals of this function, so `control` must not outlive
    // it.
    WalkControl control{.stop = &stop,
                        .stopAboveHeight = -1,
                        .outages = &outages,
                        .closingLines = false,
                        .batchWritten =
                            [&](const WalkBatch& b) {
                                // Set on a batch rather than at the start of the round, so a round
                                // that finds nothing new does not show as walking.
                                service.setWalking(true);
                                service.batchStored(b.blocks, b.transactions);
                                round.blocks += b.blocks;
                                round.transactions += b.transactions;
                                round.height = b.height;
                            },
                        .callFailed = [&](const std::string& line) { service.callFailed(line); }};

    const auto start = std::chrono::steady_clock::now();
    bool reached = false;
    bool nodeDown = false;
    std::int64_t realBlocks = 0;
    std::chrono::steady_clock::duration pause = kFirstPause;
    while (!stop.requested()) {
        const Result<std::int64_t> count = getBlockCount(client);
        if (!count.ok()) {
            service.callFailed(fmt::format("follow: asking the node for its tip failed, trying again: {}",
                                           count.error.text));
            // Reported once per outage, while the service state counts every failed attempt.
            if (!nodeDown) outages.failed("node", count.error.text);
            nodeDown = true;
            stop.waitFor(pause);
            pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
            continue;
        }
        if (nodeDown) outages.answered("node");
        nodeDown = false;
        pause = kFirstPause;
        service.setNodeHeight(count.value);

        // The highest block with enough confirmations; none while the chain is shorter.
        const std::int64_t highest = count.value - (settings.confirmations - 1);
        // With a tip of 100 and 6 confirmations the limit is 95, as block 100 itself counts as the
        // first confirmation. A negative result means there is nothing to walk yet.
        if (highest >= 0) {
            control.stopAboveHeight = highest;
            // The callbacks hold `round` by reference, so it is emptied in place before the walk
            // adds to it.
            round = RoundCounts{};
            const WalkSummary walked = exploreFast(settings.node, store, settings.genesisBlock,
                                                   settings.startFromBlock, settings.walk, control);
            service.setWalking(false);
            // Leaves before the totals, so an interrupted round runs no afterStoring and prints no
            // closing lines.
            if (walked.stopped) break;
            realBlocks += walked.realBlocks;
            // Skipped when the round stored nothing, as there is then no new data to work on.
            if (round.blocks > 0 && settings.afterStoring) settings.afterStoring();
            if (!reached) {
                reached = true;
                closingLines(realBlocks);
                logPrintln("blockchain exploration finished, time:");
                logPrintln(std::chrono::steady_clock::now() - start);
                logLine(fmt::format("Block count: {}", count.value));
            } else if (round.blocks > 0) {
                logLine(fmt::format("follow: stored {} blocks, {} transactions; height {}", round.blocks,
                                    round.transactions, round.height));
            }
        }
        stop.waitFor(settings.poll);
    }
}

}  // namespace chainflow
