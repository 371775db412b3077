#include "chain/fastWalk.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/boundedQueue.hpp"
#include "base/log.hpp"
#include "chain/batchPlan.hpp"
#include "chain/blockSequenceGuard.hpp"
#include "chain/chainReader.hpp"
#include "chain/fastProgress.hpp"
#include "chain/walkRecords.hpp"
#include "chain/walkRetry.hpp"
#include "store/walkState.hpp"

namespace chainflow {

namespace {

// The lease lasts this much longer than the retry time, so a walk that is
// still trying its database again keeps it.
constexpr std::int64_t kLeaseBeyondRetrySeconds = 120;
// How much longer than the retry time a walk waits for another walk's lease.
constexpr std::int64_t kLeaseWaitBeyondRetrySeconds = 180;
// The reader may run this many batches of transactions ahead of the lookups.
constexpr std::int64_t kBatchesQueued = 2;
// How often the disposal gives the heap's free pages back to the system.
constexpr std::chrono::milliseconds kReturnFreedEvery{100};

// Runs `step` until it succeeds or the retry time is up, which is fatal; so
// is a lease another walk holds. False when a stop request ended the tries.
template <class Step>
bool storeStep(std::string_view what, std::int64_t retrySeconds, const WalkControl& control, Step step) {
    Retry retry{std::chrono::seconds(retrySeconds), control, "database"};
    for (;;) {
        Error e = step();
        if (e.ok()) {
            retry.succeeded();
            return true;
        }
        if (e.kind == ErrorKind::LeaseHeld) logFatal(e.text);
        if (!retry.again(what, e)) {
            if (control.stopped()) return false;
            logFatal(gaveUp("database", retrySeconds, e).text);
        }
    }
}

// A thread for one of the walk's stages, which must run side by side; when
// the system has none to give, the walk stops (the next run goes on).
std::thread stageThread(std::string_view stage, std::function<void()> run) {
    try {
        return std::thread(std::move(run));
    } catch (const std::system_error& e) {
        logFatal(fmt::format("fast walk stopped: no thread for its {} ({}); the next run goes on from the last "
                             "stored block",
                             stage, e.what()));
    }
}

// A batch of blocks and what the store held of its keys when asked.
struct LookedUp {
    std::int64_t serial = 0;
    std::vector<WalkBlock> blocks;
    StoredKeys stored;
    std::int64_t writtenBefore = 0;  // the batches whose records were all written when the store was asked
};

struct StoreJob {
    std::int64_t serial = 0;
    std::vector<WalkBlock> blocks;
    BatchPlan plan;
};

// What the stages share: each hands the next one batch at a time.
struct Pipeline {
    Pipeline(const ChainStore& store, std::int64_t startFromBlock, const FastWalkConfig& config,
             const WalkControl& control)
        : config(config),
          control(control),
          writer(store, startFromBlock),
          blocks(static_cast<std::size_t>(std::max<std::int64_t>(config.batchTransactions, 1) * kBatchesQueued),
                 [](const WalkItem& item) {
                     const WalkBlock* b = std::get_if<WalkBlock>(&item);
                     return b ? b->txs.size() + 1 : 0;
                 }) {}

    const FastWalkConfig& config;
    const WalkControl& control;
    const BatchWriter writer;
    WalkQueue blocks;                      // from the reader, chain order
    BoundedQueue<LookedUp> looked{1};      // to the decisions
    BoundedQueue<StoreJob> decided{1};     // to the writes
    BoundedQueue<StoreJob> written{1};     // to the disposal, which frees them
    std::atomic<std::int64_t> writtenUpTo{0};  // the serial of the last batch written whole
    std::int64_t blocksWritten = 0;        // by the writes; read once they have ended
    Error fatal;                           // the reader's, once the lookups have met its end
};

// Takes the lease and the progress record, making sure of the hour counts
// the last batch of a stopped walk left pending. A record of another walk
// is set aside. None when a stop request came first (the lease released).
std::optional<WalkStateModel> takeLease(const ChainStore& store, WalkState& state, const std::string& genesisBlock,
                                        std::int64_t startFromBlock, std::int64_t retrySeconds,
                                        const WalkControl& control) {
    if (!storeStep("making an index", retrySeconds, control, [&] { return store.indexEdgesByTxid(); }))
        return std::nullopt;
    WalkStateModel record;
    if (!storeStep("reading the progress record", retrySeconds, control, [&] {
            Result<WalkStateModel> got =
                state.acquire(std::chrono::seconds(retrySeconds + kLeaseWaitBeyondRetrySeconds));
            record = std::move(got.value);
            return std::move(got.error);
        }))
        return std::nullopt;
    if (!record.Pending.empty() && !storeStep("raising the hour counters", retrySeconds, control, [&] {
            return state.applyCounts(record.Pending);
        })) {
        state.release();
        return std::nullopt;
    }
    const bool sameWalk = record.Genesis == genesisBlock && record.StartFromBlock == startFromBlock;
    if (!record.LastHash.empty() && !sameWalk) {
        logLine("fast walk: the progress record is of a walk from another genesisBlock or startFromBlock; "
                "walking from genesisBlock");
        record = WalkStateModel{};
    }
    record.Genesis = genesisBlock;
    record.StartFromBlock = startFromBlock;
    record.Pending.clear();
    return record;
}

// The link the walk goes on from after the last stored block, or after its
// nearest ancestor still on the node's main chain; none when there is nothing
// to walk. The block it goes on after counts as walked.
std::optional<std::string> resumeLink(ChainReader& reader, const std::string& lastHash, BlockSequenceGuard& sequence,
                                      const WalkControl& control) {
    std::string hash = lastHash;
    FastBlock block;
    for (bool moved = false;;) {
        Error fatal;
        Error e = reader.blockByHash(hash, kVerbosityIds, block, fatal);
        if (!fatal.ok() && control.stopped()) return std::nullopt;
        if (!fatal.ok()) logFatal(fatal.text);
        if (!e.ok()) {
            check(e);
            logLine(fmt::format("fast walk: the last walked block {} cannot be read; nothing is walked", hash));
            return std::nullopt;
        }
        if (block.confirmations >= 0 || block.block.previousblockhash.empty()) {
            if (moved)
                logLine(fmt::format("fast walk: block {} has left the node's main chain; going on after its "
                                    "ancestor {} at height {}",
                                    lastHash, block.block.hash, block.block.height));
            break;
        }
        moved = true;
        hash = block.block.previousblockhash;
    }
    (void)sequence.accept(block.block.hash, block.block.height);
    if (block.block.nextblockhash.empty()) return std::nullopt;
    if (control.stopAboveHeight >= 0 && block.block.height >= control.stopAboveHeight) return std::nullopt;
    return block.block.nextblockhash;
}

// The lookups: gathers about batchTransactions (whole blocks) from the
// reader, asks the store which of their keys it holds, hands them on.
void lookupStage(Pipeline& p) {
    std::int64_t serial = 0;
    for (bool ended = false; !ended;) {
        LookedUp item;
        std::int64_t txs = 0;
        while (!ended && txs < p.config.batchTransactions) {
            if (p.control.stopped()) {
                ended = true;
                break;
            }
            std::optional<WalkItem> next = item.blocks.empty() ? p.blocks.pop() : p.blocks.tryPop();
            if (!next) break;
            if (WalkEnd* end = std::get_if<WalkEnd>(&*next)) {
                p.fatal = std::move(end->fatal);
                ended = true;
                break;
            }
            WalkBlock& b = std::get<WalkBlock>(*next);
            txs += static_cast<std::int64_t>(b.txs.size()) + 1;
            item.blocks.push_back(std::move(b));
        }
        if (item.blocks.empty()) continue;
        if (p.control.stopped()) break;  // the blocks taken are walked again by the next walk
        item.serial = ++serial;
        if (!storeStep("looking up stored records", p.config.retrySeconds, p.control, [&] {
                item.writtenBefore = p.writtenUpTo.load();
                return p.writer.lookUp(item.blocks, item.stored);
            }))
            break;
        p.looked.push(std::move(item));
    }
    p.looked.close();
}

// The decisions, on the calling thread: each batch counts the keys of every
// batch not yet written when the store was asked as stored. Returns the
// transactions handled.
std::int64_t decideStage(Pipeline& p, std::int64_t startFromBlock) {
    FastProgress progress;
    std::int64_t transactionsHandled = 0;
    std::deque<std::pair<std::int64_t, std::shared_ptr<const BatchKeys>>> unwritten;
    while (std::optional<LookedUp> item = p.looked.pop()) {
        while (!unwritten.empty() && unwritten.front().first <= item->writtenBefore) unwritten.pop_front();
        std::vector<const BatchKeys*> earlier;
        for (const auto& u : unwritten) earlier.push_back(u.second.get());
        StoreJob job{item->serial, std::move(item->blocks), {}};
        p.writer.decide(job.blocks, std::move(item->stored), earlier, job.plan);
        // The writes need the batch's documents, not its keys.
        unwritten.emplace_back(job.serial, std::make_shared<const BatchKeys>(std::move(job.plan.keys)));

        transactionsHandled += job.plan.transactions;
        for (const WalkBlock& b : job.blocks) {
            const std::size_t n = b.block.tx.size();
            progress.atBlock(b, b.block.height > startFromBlock && n > 1 ? static_cast<std::int64_t>(n - 1) : 0);
        }
        progress.batchDone();
        p.decided.push(std::move(job));
    }
    p.decided.close();
    return transactionsHandled;
}

// The writes: each decided batch's records, then the progress record (with
// the hour counters' values before the batch), then the hour counters.
void writeStage(Pipeline& p, const ChainStore& store, WalkState& state, WalkStateModel& record) {
    const std::int64_t retrySeconds = p.config.retrySeconds;
    const WalkControl& control = p.control;
    // A stop abandons the batch where it is: the progress record still names
    // the batch before, and the next walk decides this one again. The later
    // batches are taken and dropped, so that the stages before never wait.
    bool abandoned = false;
    while (std::optional<StoreJob> job = p.decided.pop()) {
        if (abandoned) continue;
        bool again = false;
        if (control.stopped() || !storeStep("storing a batch", retrySeconds, control, [&] {
                // A failed bulk insert may have stored a part: decided again,
                // what is stored counts as stored.
                if (again)
                    if (Error e = p.writer.plan(job->blocks, job->plan); !e.ok()) return e;
                again = true;
                return p.writer.writeRecords(job->plan);
            })) {
            abandoned = true;
            continue;
        }
        record.LastHash = job->blocks.back().block.hash;
        record.LastHeight = job->blocks.back().block.height;
        std::vector<std::string> hours;
        for (const auto& [hour, by] : job->plan.hours) hours.push_back(hour);
        const bool saved = storeStep("saving the progress record", retrySeconds, control, [&] {
            Result<std::vector<std::int64_t>> before = store.hourCounts(hours);
            if (!before.ok()) return std::move(before.error);
            record.Pending.clear();
            for (std::size_t i = 0; i < hours.size(); ++i)
                record.Pending.push_back(PendingCountModel{hours[i], before.value[i], job->plan.hours[i].second});
            return state.save(record);
        });
        if (!saved || !storeStep("raising the hour counters", retrySeconds, control,
                                 [&] { return state.applyCounts(record.Pending); })) {
            abandoned = true;  // the counters are raised by the next walk, from the progress record
            continue;
        }
        p.writtenUpTo.store(job->serial);
        p.blocksWritten += static_cast<std::int64_t>(job->blocks.size());
        if (control.batchWritten) {
            const BlockAnswer& last = job->blocks.back().block;
            control.batchWritten(WalkBatch{static_cast<std::int64_t>(job->blocks.size()), job->plan.transactions,
                                           last.height, last.hash, last.time});
        }
        p.written.push(std::move(*job));
    }
    p.written.close();
}

// The disposal: frees the written batches away from the writes, whose next
// batch waits for nothing but the database.
void disposalStage(Pipeline& p) {
    // Every batch's blocks, records and answers are made on one thread and
    // freed on another, between the output cache's entries, which are freed
    // oldest first: the heaps' free pages would stay with the process, as
    // much again as the batches in flight hold, and grow with the walk.
    auto returned = std::chrono::steady_clock::now();
    while (std::optional<StoreJob> job = p.written.pop()) {
        job.reset();
        if (const auto now = std::chrono::steady_clock::now(); now - returned >= kReturnFreedEvery) {
            malloc_trim(0);
            returned = now;
        }
    }
}

}  // namespace

WalkSummary exploreFast(const NodeSettings& node, const ChainStore& store, const std::string& genesisBlock,
                        std::int64_t startFromBlock, const FastWalkConfig& config, const WalkControl& control) {
    WalkSummary summary;
    auto ended = [&](std::int64_t transactionsHandled) {
        summary.realBlocks = transactionsHandled;
        summary.stopped = control.stopped();
        if (control.closingLines && !summary.stopped) closingLines(transactionsHandled);
        return summary;
    };
    if (genesisBlock.empty()) return ended(0);
    WalkState state(store, std::chrono::seconds(config.retrySeconds + kLeaseBeyondRetrySeconds));
    std::optional<WalkStateModel> taken =
        takeLease(store, state, genesisBlock, startFromBlock, config.retrySeconds, control);
    if (!taken) return ended(0);
    WalkStateModel& record = *taken;

    Pipeline pipeline(store, startFromBlock, config, control);
    BlockSequenceGuard sequence;
    ChainReader reader(node, config, startFromBlock, sequence, pipeline.blocks, control);
    std::optional<std::string> first = genesisBlock;
    if (!record.LastHash.empty()) first = resumeLink(reader, record.LastHash, sequence, control);
    if (!first) {
        state.release();
        return ended(0);
    }

    // Four stages besides the reader, each on its own thread, batch by batch
    // in chain order: the lookups, the decisions (here), the writes and the
    // disposal. A batch is decided while the one before is written, and looked
    // up while that one is decided.
    std::thread readerThread = stageThread("reader", [&] { reader.run(*first); });
    std::thread lookupThread = stageThread("lookups", [&] { lookupStage(pipeline); });
    std::thread writerThread = stageThread("writes", [&] { writeStage(pipeline, store, state, record); });
    std::thread disposalThread = stageThread("disposal", [&] { disposalStage(pipeline); });
    const std::int64_t transactionsHandled = decideStage(pipeline, startFromBlock);
    writerThread.join();
    disposalThread.join();
    lookupThread.join();
    pipeline.blocks.stop();
    readerThread.join();
    if (!pipeline.fatal.ok() && !control.stopped()) logFatal(pipeline.fatal.text);
    state.release();
    summary.blocks = pipeline.blocksWritten;
    return ended(transactionsHandled);
}

}  // namespace chainflow
