// chainReader: the fast walk's reader. It follows the next-block links from a
// first block, fetching ahead by height in batches over several kept-alive
// connections and taking a fetched block only when the link before it names
// it; resolves every input's spent output (from the block's "prevout", the
// output cache, or one batch of the block's misses); and hands the blocks on
// in chain order, the walk's end last.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/boundedQueue.hpp"
#include "chain/walkControl.hpp"
#include "chain/batchNodeClient.hpp"
#include "chain/blockSequenceGuard.hpp"
#include "chain/fastWalk.hpp"
#include "chain/nodeAnswers.hpp"
#include "chain/outputCache.hpp"
#include "chain/walkBlock.hpp"

namespace chainflow {

using WalkQueue = BoundedQueue<WalkItem>;

// getblock's verbosities as the reader uses them: the transactions by id, the
// transactions inside the block, and their inputs with the spent output.
constexpr std::int64_t kVerbosityIds = 1;
constexpr std::int64_t kVerbosityTransactions = 2;
constexpr std::int64_t kVerbosityPrevout = 3;

// The link rule: a block fetched ahead as `fetchedHash` is the one the
// next-block link `link` names. A link that is no hash text names none.
bool linkNames(std::string_view link, const std::string& fetchedHash);

class ChainReader {
public:
    // Reads from `node` with `config`'s batches, connections, cache and
    // verbosity; blocks at or below `startFromBlock` are handed on without
    // their transactions. `sequence` holds the blocks walked before.
    // `control` may end the walk early: at its height, or on a stop request;
    // it hears of every failed node call (see walkControl.hpp).
    ChainReader(const NodeSettings& node, const FastWalkConfig& config, std::int64_t startFromBlock,
                BlockSequenceGuard& sequence, WalkQueue& out, const WalkControl& control);
    ~ChainReader();
    ChainReader(const ChainReader&) = delete;
    ChainReader& operator=(const ChainReader&) = delete;

    // Walks from the block `firstHash` names until the walk ends, handing
    // every block on to `out` and a WalkEnd last.
    void run(const std::string& firstHash);

    // getblock of `hash` at `verbosity` through the reader's own connection,
    // decoded into `block`. A transport failure that outlasts the retry time
    // goes to `fatal`; the node's refusal or an unreadable answer is returned.
    Error blockByHash(const std::string& hash, std::int64_t verbosity, FastBlock& block, Error& fatal);

private:
    struct Fetched {
        std::string hash;
        Error error;  // the node's answer for this block at the verbosity asked
        FastBlock block;
    };
    struct Ahead {
        std::vector<Fetched> blocks;
        bool answered = false;  // the node answered the batches (a transport failure gives none)
    };
    using Job = std::future<Ahead>;
    using EachTx = std::function<void(std::size_t index, const Error& error, FastTx& tx)>;

    WalkEnd walk(std::string link);
    bool fetchByLink(const std::string& link, FastBlock& block, WalkEnd& end);
    bool takeAhead(const std::string& link, std::int64_t height, FastBlock& block);
    void startJobs();
    void dropAhead();
    std::unique_ptr<BatchNodeClient> borrowClient();
    void returnClient(std::unique_ptr<BatchNodeClient> c);
    Ahead fetchRange(std::int64_t from);
    bool resolve(FastBlock fetched, WalkBlock& walked, WalkEnd& end);
    bool takeTransactions(FastBlock& fetched, WalkBlock& walked, WalkEnd& end);
    void logSkipped(const WalkBlock& walked) const;
    bool fetchTransactions(const std::vector<NodeCall>& calls, const EachTx& each, WalkEnd& end);
    bool resolveInputs(WalkBlock& walked, WalkEnd& end);

    const NodeSettings& node_;
    const FastWalkConfig& config_;
    const WalkControl& control_;
    // A failed node batch whose walk goes on: reported, and one run-log line unless an outage log has its own.
    void batchFailed(const Error& e) const;
    std::int64_t startFromBlock_;
    BlockSequenceGuard& sequence_;
    WalkQueue& out_;
    OutputCache cache_;
    BatchNodeClient client_;
    std::atomic<std::int64_t> verbosity_;
    std::vector<std::vector<std::optional<TxOutput>>> prevouts_;  // of the block being resolved, per WalkTx

    std::deque<Job> jobs_;
    std::deque<Fetched> ready_;
    std::int64_t nextAhead_ = 0;
    int aheadFailures_ = 0;
    std::mutex poolMutex_;  // guards pool_
    std::vector<std::unique_ptr<BatchNodeClient>> pool_;
};

}  // namespace chainflow
