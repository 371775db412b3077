#include "chain/fastWalk.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/jsonString.hpp"
#include "base/log.hpp"
#include "chain/batchNodeClient.hpp"
#include "chain/blockSequenceGuard.hpp"
#include "chain/hashText.hpp"
#include "chain/nodeAnswers.hpp"
#include "chain/walkControl.hpp"
#include "chain/walkProgress.hpp"
#include "store/blockDate.hpp"
#include "store/models.hpp"
#include "store/walkState.hpp"

namespace chainflow {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMissCallsPerBatch = 500;          // getrawtransaction calls in one node batch
constexpr auto kLogProgressEvery = std::chrono::seconds(5);  // when standard error is no terminal

// ---------------------------------------------------------------- retrying

// Tries a step again after a transport failure, with a growing pause, until
// `limit` has passed since the first failure of the row. One run-log line per
// failure. Under a control with an outage log, without end, pauses growing to
// a minute, the outage's lines written by that log. A stop request ends the
// tries.
class Retry {
public:
    Retry(std::chrono::seconds limit, const WalkControl& control, std::string_view peer)
        : limit_(limit), control_(control), peer_(peer) {}
    ~Retry() {
        if (failing_ && control_.outages) control_.outages->abandoned(peer_);
    }
    Retry(const Retry&) = delete;
    Retry& operator=(const Retry&) = delete;

    // False when the time is up or a stop was requested; otherwise waits and returns true.
    bool again(std::string_view what, const Error& error) {
        const auto now = Clock::now();
        const std::string line = fmt::format("fast walk: {} failed, trying again: {}", what, error.text);
        if (control_.callFailed) control_.callFailed(line);
        if (!failing_) {
            failing_ = true;
            since_ = now;
            pause_ = std::chrono::milliseconds(250);
            if (control_.outages) control_.outages->failed(peer_, error.text);
        }
        if (control_.stopped()) return false;
        Clock::duration wait = pause_;
        if (control_.outages) {
            pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(60));
        } else {
            if (now - since_ >= limit_) return false;
            logLine(line);
            wait = std::min<Clock::duration>(pause_, limit_ - (now - since_));
            pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(10));
        }
        if (control_.stop) return !control_.stop->waitFor(wait);
        std::this_thread::sleep_for(wait);
        return true;
    }
    void succeeded() {
        if (failing_ && control_.outages) control_.outages->answered(peer_);
        failing_ = false;
    }

private:
    std::chrono::seconds limit_;
    const WalkControl& control_;
    std::string_view peer_;
    bool failing_ = false;
    Clock::time_point since_{};
    std::chrono::milliseconds pause_{250};
};

Error gaveUp(std::string_view what, std::int64_t seconds, const Error& last) {
    return Error::make(ErrorKind::Unreachable,
                       fmt::format("fast walk stopped: the {} did not answer for {} s ({}); the next run goes on "
                                   "from the last stored block",
                                   what, seconds, last.text));
}

// One node batch, tried again while the node cannot be reached or gives no
// batch answer at all. The returned error is a final one.
Error nodeBatch(BatchNodeClient& client, const std::vector<NodeCall>& calls, const BatchNodeClient::EachReply& each,
                std::int64_t retrySeconds, const WalkControl& control) {
    Retry retry{std::chrono::seconds(retrySeconds), control, "node"};
    for (;;) {
        Error e = client.callBatch(calls, each);
        if (e.ok()) {
            retry.succeeded();
            return e;
        }
        if (!retry.again("a node request", e)) return gaveUp("node", retrySeconds, e);
    }
}

// ---------------------------------------------------------------- blocks as the walk needs them

// The output an input spends, or why it has none.
struct Spent {
    Error error;                  // the spent transaction could not be had
    bool outOfRange = false;      // its "vout" has no such position
    std::size_t outputCount = 0;  // for the message
    TxOutput output;
};

struct WalkTx {
    std::string listed;  // the id as the block lists it
    Error error;         // the transaction could not be had
    TxAnswer tx;
    std::vector<Spent> spent;  // per input
};

struct WalkBlock {
    BlockAnswer block;
    std::int64_t confirmations = 0;
    std::vector<WalkTx> txs;  // every transaction after the first, when the block is above StartFromBlock
};

// Outputs of the transactions seen last, within a byte budget.
class OutputCache {
public:
    explicit OutputCache(std::size_t budget) : budget_(budget) {}

    void put(const std::string& txid, const std::vector<TxOutput>& outputs) {
        if (index_.count(txid) != 0) return;
        // What the heap holds for it: the list and map nodes, the two copies of
        // the id, the outputs and their address texts, each with its allocation.
        std::size_t cost = 2 * sizeof(Entry) + 64 + 2 * (txid.size() + 16);
        for (const TxOutput& o : outputs) {
            cost += sizeof(TxOutput) + 16;
            for (const std::string& a : o.addresses) cost += sizeof(std::string) + a.size() + 16;
        }
        order_.push_front(Entry{txid, outputs, cost});
        index_.emplace(txid, order_.begin());
        used_ += cost;
        while (used_ > budget_ && !order_.empty()) {
            used_ -= order_.back().cost;
            index_.erase(order_.back().txid);
            order_.pop_back();
        }
    }

    const std::vector<TxOutput>* get(const std::string& txid) {
        auto it = index_.find(txid);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->outputs;
    }

private:
    struct Entry {
        std::string txid;
        std::vector<TxOutput> outputs;
        std::size_t cost;
    };
    std::size_t budget_;
    std::size_t used_ = 0;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// ---------------------------------------------------------------- from the reader to the writer

struct WalkEnd {
    Error fatal;  // set: the walk stops with exit status 1
};

using WalkItem = std::variant<WalkBlock, WalkEnd>;

// Blocks in chain order, at most about `capacity` transactions waiting.
class BlockQueue {
public:
    explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(WalkItem item) {
        std::unique_lock lock(mutex_);
        const std::size_t weight = std::holds_alternative<WalkBlock>(item) ? std::get<WalkBlock>(item).txs.size() + 1 : 0;
        notFull_.wait(lock, [&] { return stopped_ || waiting_ == 0 || waiting_ + weight <= capacity_; });
        if (stopped_) return;
        waiting_ += weight;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
    }

    // Waits for the next item unless `wait` is false and none is there.
    std::optional<WalkItem> pop(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) notEmpty_.wait(lock, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        WalkItem item = std::move(items_.front());
        items_.pop_front();
        if (std::holds_alternative<WalkBlock>(item)) waiting_ -= std::get<WalkBlock>(item).txs.size() + 1;
        notFull_.notify_one();
        return item;
    }

    // Lets a blocked push return; later pushes are dropped.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        notFull_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<WalkItem> items_;
    std::size_t capacity_;
    std::size_t waiting_ = 0;
    bool stopped_ = false;
};

// ---------------------------------------------------------------- the reader

// Follows the next-block links from a first block, fetching ahead by height
// in batches over several connections and taking a fetched block only when
// the link before it names it; resolves every input's spent output; hands the
// blocks on in chain order.
class ChainReader {
public:
    ChainReader(const NodeSettings& node, const FastWalkConfig& config, const WalkControl& control,
                std::int64_t startFromBlock, BlockSequenceGuard& sequence, BlockQueue& out)
        : node_(node),
          config_(config),
          control_(control),
          startFromBlock_(startFromBlock),
          sequence_(sequence),
          out_(out),
          cache_(static_cast<std::size_t>(config.cacheMiB) * 1024 * 1024),
          client_(node),
          verbosity_(config.verbosity) {}

    ~ChainReader() { dropAhead(); }
    ChainReader(const ChainReader&) = delete;
    ChainReader& operator=(const ChainReader&) = delete;

    void run(const std::string& firstHash) {
        WalkEnd end = walk(firstHash);
        dropAhead();
        out_.push(WalkItem{std::move(end)});
    }

    // getblock at verbosity 1 through the reader's own connection; a final
    // transport failure is fatal, the node's answer otherwise is in `error`.
    Error blockByHash(const std::string& hash, std::int64_t verbosity, FastBlock& block, Error& fatal) {
        Error callError;
        fatal = nodeBatch(
            client_, {NodeCall{"getblock", "[" + jsonString(hash) + "," + std::to_string(verbosity) + "]"}},
            [&](std::size_t, const Error& e, simdjson::dom::element result) {
                callError = e.ok() ? decodeBlockAnswer(result, fastBlockRules(verbosity), block) : e;
            },
            config_.retrySeconds, control_);
        return callError;
    }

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

    WalkEnd walk(std::string link) {
        FastBlock current;
        if (WalkEnd end; !fetchByLink(link, current, end)) return end;
        for (;;) {
            if (control_.stopped()) return {};
            if (control_.stopAboveHeight >= 0 && current.block.height > control_.stopAboveHeight) return {};
            Error e = sequence_.follow(current.block.hash);
            if (e.ok()) e = sequence_.accept(current.block.hash, current.block.height);
            if (!e.ok()) {
                check(e);
                return {};
            }
            WalkEnd end;
            WalkBlock walked;
            if (!resolve(std::move(current), walked, end)) return end;
            const std::string next = walked.block.nextblockhash;
            const std::int64_t height = walked.block.height;
            out_.push(WalkItem{std::move(walked)});
            if (next.empty()) return {};
            if (!takeAhead(next, height, current) && !fetchByLink(next, current, end)) return end;
        }
    }

    // The block `link` names, fetched on its own; false when the walk ends.
    bool fetchByLink(const std::string& link, FastBlock& block, WalkEnd& end) {
        dropAhead();
        const Result<std::string> hash = readHashText(link);
        if (!check(hash.error)) return false;
        for (std::int64_t v = verbosity_;; --v) {
            block = FastBlock{};
            Error fatal;
            Error e = blockByHash(hash.value, v, block, fatal);
            if (!fatal.ok()) {
                end.fatal = std::move(fatal);
                return false;
            }
            if (e.ok()) {
                block.verbosity = v;
                if (v >= 2 && v < verbosity_) verbosity_ = v;  // the node does not offer the higher one
                return true;
            }
            if (v <= 1) {
                check(e);
                return false;
            }
        }
    }

    // The next block from the batches fetched ahead, when it is the one the
    // link names; starts more batches.
    bool takeAhead(const std::string& link, std::int64_t height, FastBlock& block) {
        if (aheadFailures_ >= 3) return false;  // the node has no usable getblockhash
        if (ready_.empty() && jobs_.empty()) nextAhead_ = height + 1;
        startJobs();
        bool answered = false;
        if (ready_.empty() && !jobs_.empty()) {
            Ahead got = jobs_.front().get();
            jobs_.pop_front();
            answered = got.answered;
            for (Fetched& f : got.blocks) ready_.push_back(std::move(f));
            startJobs();
        }
        if (ready_.empty()) {
            if (answered) ++aheadFailures_;  // the node answered, but with no block at that height
            return false;
        }
        Fetched f = std::move(ready_.front());
        ready_.pop_front();
        const Result<std::string> want = readHashText(link);
        if (!want.ok() || want.value != f.hash) return false;
        if (!f.error.ok()) return false;  // asked again on its own, at a lower verbosity if need be
        aheadFailures_ = 0;
        block = std::move(f.block);
        return true;
    }

    void startJobs() {
        while (jobs_.size() < static_cast<std::size_t>(config_.nodeConnections)) {
            const std::int64_t from = nextAhead_;
            nextAhead_ += config_.fetchBlocks;
            jobs_.push_back(std::async(std::launch::async, [this, from] { return fetchRange(from); }));
        }
    }

    void dropAhead() {
        for (Job& j : jobs_) j.wait();
        jobs_.clear();
        ready_.clear();
    }

    std::unique_ptr<BatchNodeClient> borrowClient() {
        std::lock_guard lock(poolMutex_);
        if (pool_.empty()) return std::make_unique<BatchNodeClient>(node_);
        auto c = std::move(pool_.back());
        pool_.pop_back();
        return c;
    }
    void returnClient(std::unique_ptr<BatchNodeClient> c) {
        std::lock_guard lock(poolMutex_);
        pool_.push_back(std::move(c));
    }

    // The main-chain blocks at heights from `from` on, as far as the node
    // gives them. Failures give fewer blocks, never a wrong one: the walk
    // takes a block only when a link names it.
    Ahead fetchRange(std::int64_t from) {
        Ahead ahead;
        std::vector<Fetched>& got = ahead.blocks;
        auto client = borrowClient();
        std::vector<NodeCall> calls;
        for (std::int64_t h = from; h < from + config_.fetchBlocks; ++h)
            calls.push_back(NodeCall{"getblockhash", "[" + std::to_string(h) + "]"});
        std::vector<std::string> hashes;
        bool broken = false;
        Error e = client->callBatch(calls, [&](std::size_t, const Error& error, simdjson::dom::element result) {
            std::string_view s;
            if (broken || !error.ok() || result.get_string().get(s)) {
                broken = true;
                return;
            }
            hashes.emplace_back(s);
        });
        // A failed batch costs one line here; the walk then asks for the block by its link.
        if (!e.ok()) {
            const std::string line = fmt::format("fast walk: a node request failed, trying again: {}", e.text);
            if (control_.callFailed) control_.callFailed(line);
            if (!control_.outages) logLine(line);  // else the outage has its own lines
        }
        ahead.answered = e.ok();
        if (e.ok() && !hashes.empty()) {
            calls.clear();
            const std::int64_t v = verbosity_;
            for (const std::string& h : hashes)
                calls.push_back(NodeCall{"getblock", "[" + jsonString(h) + "," + std::to_string(v) + "]"});
            Error b = client->callBatch(calls, [&](std::size_t i, const Error& error, simdjson::dom::element result) {
                Fetched f{hashes[i], error, {}};
                if (f.error.ok()) f.error = decodeBlockAnswer(result, fastBlockRules(v), f.block);
                f.block.verbosity = v;
                got.push_back(std::move(f));
            });
            if (!b.ok()) {
                logLine(fmt::format("fast walk: a node request failed, trying again: {}", b.text));
                got.clear();
                ahead.answered = false;
            }
        }
        returnClient(std::move(client));
        return ahead;
    }

    // Fills `walked` from `fetched`: the transactions after the first (asked
    // for one by one when the block did not hold them) and the outputs their
    // inputs spend. False when the walk ends.
    bool resolve(FastBlock fetched, WalkBlock& walked, WalkEnd& end) {
        walked.block = std::move(fetched.block);
        walked.confirmations = fetched.confirmations;
        BlockAnswer& block = walked.block;
        if (block.height <= startFromBlock_) return true;
        const std::size_t n = block.tx.size();
        if (fetched.withTransactions) {
            for (std::size_t k = 0; k < n; ++k) {
                FastTx& t = fetched.txs[k];
                cache_.put(t.tx.txid, t.tx.vout);
                if (k == 0) continue;
                walked.txs.push_back(WalkTx{t.tx.txid, {}, std::move(t.tx), {}});
                // A node below verbosity 3 has no "prevout"; one there is no answer of the node's.
                prevouts_.push_back(fetched.verbosity >= 3 ? std::move(t.prevout)
                                                           : std::vector<std::optional<TxOutput>>{});
            }
        } else {
            std::vector<NodeCall> calls;
            std::vector<std::size_t> asked;
            for (std::size_t k = 1; k < n; ++k) {
                walked.txs.push_back(WalkTx{block.tx[k], {}, {}, {}});
                prevouts_.emplace_back();
                const Result<std::string> hash = readHashText(block.tx[k]);
                if (!hash.ok()) {
                    walked.txs.back().error = hash.error;
                    continue;
                }
                calls.push_back(NodeCall{"getrawtransaction", "[" + jsonString(hash.value) + ",1]"});
                asked.push_back(k - 1);
            }
            if (!fetchTransactions(calls, [&](std::size_t i, const Error& error, FastTx& t) {
                    WalkTx& w = walked.txs[asked[i]];
                    if (!error.ok()) {
                        w.error = error;
                        return;
                    }
                    cache_.put(t.tx.txid, t.tx.vout);
                    w.tx = std::move(t.tx);
                }, end))
                return false;
        }
        const bool ok = resolveInputs(walked, end);
        prevouts_.clear();
        if (!ok) return false;
        for (const WalkTx& t : walked.txs) {
            if (!t.error.ok()) {
                check(t.error);
                continue;
            }
            for (std::size_t i = 0; i < t.spent.size(); ++i) {
                const Spent& s = t.spent[i];
                if (!s.error.ok()) check(s.error);
                else if (s.outOfRange)
                    logLine(fmt::format("transaction {}: an input spends output {} of {}, which has {} outputs",
                                        t.tx.txid, t.tx.vin[i].vout, t.tx.vin[i].txid, s.outputCount));
            }
        }
        return true;
    }

    using EachTx = std::function<void(std::size_t index, const Error& error, FastTx& tx)>;

    bool fetchTransactions(const std::vector<NodeCall>& calls, const EachTx& each, WalkEnd& end) {
        for (std::size_t from = 0; from < calls.size(); from += kMissCallsPerBatch) {
            const std::vector<NodeCall> slice(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                              calls.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(calls.size(), from + kMissCallsPerBatch)));
            Error fatal = nodeBatch(
                client_, slice,
                [&](std::size_t i, const Error& error, simdjson::dom::element result) {
                    FastTx t;
                    Error e = error.ok() ? decodeTxAnswer(result, kStandardRules, t) : error;
                    each(from + i, e, t);
                },
                config_.retrySeconds, control_);
            if (!fatal.ok()) {
                end.fatal = std::move(fatal);
                return false;
            }
        }
        return true;
    }

    static void spendFrom(Spent& s, const std::vector<TxOutput>& outputs, std::uint32_t vout) {
        if (vout >= outputs.size()) {
            s.outOfRange = true;
            s.outputCount = outputs.size();
            return;
        }
        s.output = outputs[vout];
    }

    bool resolveInputs(WalkBlock& walked, WalkEnd& end) {
        struct Ref {
            std::size_t tx, input;
        };
        std::unordered_map<std::string, std::vector<Ref>> missing;
        std::vector<std::string> order;
        for (std::size_t t = 0; t < walked.txs.size(); ++t) {
            WalkTx& w = walked.txs[t];
            if (!w.error.ok()) continue;
            w.spent.resize(w.tx.vin.size());
            for (std::size_t i = 0; i < w.tx.vin.size(); ++i) {
                Spent& s = w.spent[i];
                const Result<std::string> id = readHashText(w.tx.vin[i].txid);
                if (!id.ok()) {
                    s.error = id.error;
                    continue;
                }
                if (i < prevouts_[t].size() && prevouts_[t][i]) {
                    s.output = std::move(*prevouts_[t][i]);
                    continue;
                }
                if (const std::vector<TxOutput>* outputs = cache_.get(id.value)) {
                    spendFrom(s, *outputs, w.tx.vin[i].vout);
                    continue;
                }
                auto [it, fresh] = missing.try_emplace(id.value);
                if (fresh) order.push_back(id.value);
                it->second.push_back(Ref{t, i});
            }
        }
        if (order.empty()) return true;
        std::vector<NodeCall> calls;
        for (const std::string& id : order) calls.push_back(NodeCall{"getrawtransaction", "[" + jsonString(id) + ",1]"});
        return fetchTransactions(calls, [&](std::size_t i, const Error& error, FastTx& t) {
            if (error.ok()) cache_.put(order[i], t.tx.vout);
            for (const Ref& r : missing[order[i]]) {
                WalkTx& w = walked.txs[r.tx];
                if (!error.ok()) w.spent[r.input].error = error;
                else spendFrom(w.spent[r.input], t.tx.vout, w.tx.vin[r.input].vout);
            }
        }, end);
    }

    const NodeSettings& node_;
    const FastWalkConfig& config_;
    const WalkControl& control_;
    std::int64_t startFromBlock_;
    BlockSequenceGuard& sequence_;
    BlockQueue& out_;
    OutputCache cache_;
    BatchNodeClient client_;
    std::atomic<std::int64_t> verbosity_;
    std::vector<std::vector<std::optional<TxOutput>>> prevouts_;  // of the block being resolved, per WalkTx

    std::deque<Job> jobs_;
    std::deque<Fetched> ready_;
    std::int64_t nextAhead_ = 0;
    int aheadFailures_ = 0;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<BatchNodeClient>> pool_;
};

// ---------------------------------------------------------------- deciding and writing

// An edge's store identity: "txid", "to", "from", "blockheight" and "label" (as a number).
std::string edgeKey(const std::string& txid, const std::string& to, const std::string& from, std::int64_t height,
                    double label) {
    if (label == 0) label = 0.0;  // -0 is the same label
    std::string key = txid;
    key += '\0';
    key += to;
    key += '\0';
    key += from;
    char buf[sizeof height + sizeof label];
    std::memcpy(buf, &height, sizeof height);
    std::memcpy(buf + sizeof height, &label, sizeof label);
    key.append(buf, sizeof buf);
    return key;
}

std::string textAt(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
}

NodeModel graphNode(const std::string& id, const std::string& heightText, std::string_view shape,
                    std::string_view type) {
    return NodeModel{id, id, id, heightText, 1, std::string(shape), std::string(type)};
}

// The keys of the records a batch adds, kept while its documents may not be
// written yet, so that a batch decided meanwhile counts them as stored.
struct BatchKeys {
    std::unordered_set<std::string> blocks, txs, addresses, nodes;
};

// What the store held of a batch's keys when it was asked.
struct StoredKeys : BatchKeys {
    std::unordered_map<std::string, std::string> edgeArrows;  // edge identity to its "arrows"
};

// The documents one batch of blocks adds, in the order the walk would store them.
struct BatchPlan {
    // The documents of one collection, end to end in one buffer.
    struct Documents {
        std::string collection;
        std::string bytes;
        std::vector<std::size_t> ends;  // where each document ends in `bytes`
    };
    Documents blocks{"blocks", {}, {}}, txs{"txs", {}, {}}, addresses{"address", {}, {}}, nodes{"nodes", {}, {}},
        edges{"edges", {}, {}};
    std::vector<EdgeModel> rewrites;  // stored edges whose "arrows" differs
    std::vector<std::pair<std::string, std::int64_t>> hours;  // in order of first count
    std::int64_t transactions = 0;
    BatchKeys keys;
};

class BatchWriter {
public:
    BatchWriter(const ChainStore& store, std::int64_t startFromBlock) : store_(store), startFromBlock_(startFromBlock) {}

    // What the store holds of the keys the batch may store.
    Error lookUp(const std::vector<WalkBlock>& blocks, StoredKeys& out) const {
        out = StoredKeys{};
        std::vector<std::string_view> blockHashes, txids, ids;
        std::unordered_set<std::string_view> seenIds, seenTxids;
        for (const WalkBlock& b : blocks) {
            if (b.block.height <= startFromBlock_) continue;
            blockHashes.push_back(b.block.hash);
            for (const WalkTx& t : b.txs) {
                if (!t.error.ok()) continue;
                if (seenTxids.insert(t.tx.txid).second) txids.push_back(t.tx.txid);
                if (seenIds.insert(t.listed).second) ids.push_back(t.listed);
                for (const TxOutput& o : t.tx.vout)
                    for (const std::string& a : o.addresses)
                        if (seenIds.insert(a).second) ids.push_back(a);
                for (const Spent& s : t.spent)
                    for (const std::string& a : s.output.addresses)
                        if (seenIds.insert(a).second) ids.push_back(a);
            }
        }
        auto collect = [&](const Collection& c, const char* key, const std::vector<std::string_view>& values,
                           std::unordered_set<std::string>& into) {
            return c.store->findIn(c.name, key, values, [&](DocumentStore::Found f) {
                into.insert(textAt(f.doc, key));
                return Error{};
            });
        };
        if (Error e = collect(store_.blocks(), "hash", blockHashes, out.blocks); !e.ok()) return e;
        if (Error e = collect(store_.txs(), "txid", txids, out.txs); !e.ok()) return e;
        if (Error e = collect(store_.addresses(), "hash", ids, out.addresses); !e.ok()) return e;
        if (Error e = collect(store_.nodes(), "id", ids, out.nodes); !e.ok()) return e;
        return store_.edges().store->findIn(store_.edges().name, "txid", txids, [&](DocumentStore::Found f) {
            EdgeModel e;
            if (Error r = fromBson(f.doc, e); !r.ok()) return r;
            out.edgeArrows.try_emplace(edgeKey(e.Txid, e.To, e.From, e.BlockHeight, e.Label), e.Arrows);
            return Error{};
        });
    }

    // lookUp() and decide() in one.
    Error plan(const std::vector<WalkBlock>& blocks, BatchPlan& out) const {
        StoredKeys stored;
        if (Error e = lookUp(blocks, stored); !e.ok()) return e;
        decide(blocks, std::move(stored), {}, out);
        return {};
    }

    // Decides every record of the batch, given what the store held (`stored`)
    // and the keys of `earlier` batches, which may not be written yet.
    void decide(const std::vector<WalkBlock>& blocks, StoredKeys stored, const std::vector<const BatchKeys*>& earlier,
                BatchPlan& out) const {
        out = BatchPlan{};
        std::unordered_map<std::string, std::string>& edgeArrows = stored.edgeArrows;
        auto absent = [&](std::unordered_set<std::string> BatchKeys::*member, const std::string& key) {
            if ((stored.*member).count(key) != 0) return false;
            for (const BatchKeys* b : earlier)
                if ((b->*member).count(key) != 0) return false;
            return (out.keys.*member).insert(key).second;
        };
        BsonDoc scratch;
        auto add = [&scratch](BatchPlan::Documents& into, const auto& record) {
            bson_reinit(scratch.get());  // keeps its buffer
            Error e = toBson(record, scratch);
            if (!check(e)) return;  // a value BSON cannot hold, as a failed insert: logged, not stored
            into.bytes.append(reinterpret_cast<const char*>(bson_get_data(scratch.get())), scratch.get()->len);
            into.ends.push_back(into.bytes.size());
        };
        // Each save below decides as its namesake of the chain store does; a
        // record is built only when it is to be stored.
        auto saveNode = [&](const std::string& id, const std::string& heightText, std::string_view shape,
                            std::string_view type) {
            if (absent(&BatchKeys::nodes, id)) add(out.nodes, graphNode(id, heightText, shape, type));
        };
        auto saveAddress = [&](const std::string& a) {
            if (absent(&BatchKeys::addresses, a)) add(out.addresses, AddressModel{a, 0, false});
        };
        auto saveEdge = [&](const std::string& txid, const std::string& from, const std::string& to, double label,
                            std::int64_t height) {
            auto [it, fresh] = edgeArrows.try_emplace(edgeKey(txid, to, from, height, label), "to");
            if (fresh) add(out.edges, EdgeModel{txid, from, to, label, "to", height});
            else if (it->second != "to") {
                out.rewrites.push_back(EdgeModel{txid, from, to, label, "to", height});
                it->second = "to";
            }
        };
        std::unordered_map<std::string, std::size_t> hourAt;
        auto countHours = [&](std::int64_t time, std::int64_t pairs) {
            std::string hour = hourText(time);
            auto [it, fresh] = hourAt.try_emplace(hour, out.hours.size());
            if (fresh) out.hours.emplace_back(std::move(hour), 0);
            out.hours[it->second].second += pairs;
        };

        std::vector<const std::string*> outputAddresses;
        std::vector<double> outputAmount;
        for (const WalkBlock& wb : blocks) {
            const BlockAnswer& block = wb.block;
            if (block.height <= startFromBlock_) continue;
            const std::string heightText = std::to_string(block.height);
            const TimePoint instant = blockInstant(block.time);
            const DateModel date = decomposeDate(block.time);
            BlockModel newBlock{block.hash, block.confirmations, block.size, block.height, {},
                                block.previousblockhash, block.nextblockhash, block.time, instant, date};
            out.transactions += block.tx.size() > 1 ? static_cast<std::int64_t>(block.tx.size() - 1) : 0;
            for (const WalkTx& t : wb.txs) {
                if (!t.error.ok()) continue;
                const TxAnswer& tx = t.tx;
                saveNode(t.listed, heightText, "square", "tx");
                outputAddresses.clear();
                outputAmount.clear();
                for (const TxOutput& o : tx.vout) {
                    for (const std::string& a : o.addresses) {
                        outputAddresses.push_back(&a);
                        outputAmount.push_back(o.value);
                        saveNode(a, heightText, "dot", "address");
                        saveAddress(a);
                    }
                }
                std::int64_t pairs = 0;
                for (const Spent& s : t.spent) {
                    if (!s.error.ok() || s.outOfRange || s.output.addresses.empty()) continue;
                    newBlock.Tx.push_back(tx.txid);
                    for (const std::string& origin : s.output.addresses) {
                        saveNode(origin, heightText, "dot", "address");
                        saveAddress(origin);
                        for (std::size_t p = 0; p < outputAddresses.size(); ++p) {
                            if (p == 0) saveEdge(tx.txid, origin, t.listed, s.output.value, block.height);
                            saveEdge(tx.txid, t.listed, *outputAddresses[p], outputAmount[p], block.height);
                        }
                        pairs += static_cast<std::int64_t>(outputAddresses.size());
                    }
                    // The first qualifying input's record is the one kept: From its last
                    // origin address, To the last output address.
                    if (absent(&BatchKeys::txs, tx.txid))
                        add(out.txs, TxModel{tx.hex, tx.txid, tx.hash, s.output.addresses.back(),
                                             outputAddresses.empty() ? std::string() : *outputAddresses.back(), 0,
                                             block.hash, heightText, tx.time, instant, date});
                }
                if (pairs > 0) countHours(tx.time, pairs);
            }
            if (absent(&BatchKeys::blocks, block.hash)) add(out.blocks, newBlock);
        }
    }

    // Stores the plan's documents; each collection's in one ordered bulk insert.
    Error writeRecords(const BatchPlan& plan) const {
        for (const BatchPlan::Documents* d : {&plan.blocks, &plan.txs, &plan.addresses, &plan.nodes, &plan.edges}) {
            const std::size_t n = d->ends.size();
            if (n == 0) continue;
            // Read-only views of the buffer; bson_t asks for a wide alignment.
            struct Views {
                bson_t* at;
                ~Views() { std::free(at); }
            } views{static_cast<bson_t*>(std::aligned_alloc(alignof(bson_t), n * sizeof(bson_t)))};
            if (!views.at) return Error::make(ErrorKind::Io, "out of memory");
            std::vector<DocumentStore::Found> docs(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t from = i == 0 ? 0 : d->ends[i - 1];
                bson_init_static(&views.at[i], reinterpret_cast<const std::uint8_t*>(d->bytes.data()) + from,
                                 d->ends[i] - from);
                docs[i].doc = &views.at[i];
            }
            if (Error e = store_.blocks().store->insertMany(d->collection, docs); !e.ok()) return e;
        }
        for (const EdgeModel& edge : plan.rewrites) {
            Filter filter;
            filter.eq("txid", edge.Txid).eq("to", edge.To).eq("from", edge.From).eq("blockheight", edge.BlockHeight)
                .eq("label", edge.Label);
            if (Error e = replaceOne(store_.edges(), filter, edge); !e.ok() && !e.isNotFound()) return e;
        }
        return {};
    }

private:
    const ChainStore& store_;
    std::int64_t startFromBlock_;
};

struct StoreJob {
    std::int64_t serial = 0;
    std::vector<WalkBlock> blocks;
    BatchPlan plan;
};

// One item at a time from one thread to the next; none once closed and drained.
template <class T>
class Handoff {
public:
    void push(T item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_; });
        waiting_ = std::move(item);
        changed_.notify_all();
    }
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ || closed_; });
        std::optional<T> item = std::move(waiting_);
        waiting_.reset();
        changed_.notify_all();
        return item;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> waiting_;
    bool closed_ = false;
};

// A batch of blocks and what the store held of its keys when asked.
struct LookedUp {
    std::int64_t serial = 0;
    std::vector<WalkBlock> blocks;
    StoredKeys stored;
    std::int64_t writtenBefore = 0;  // the batches whose records were all written when the store was asked
};

// Runs `step` until it succeeds or the retry time is up, which is fatal.
// False when a stop request ended the tries.
template <class Step>
bool storeStep(std::string_view what, std::int64_t retrySeconds, const WalkControl& control, Step step) {
    Retry retry{std::chrono::seconds(retrySeconds), control, "database"};
    for (;;) {
        Error e = step();
        if (e.ok()) {
            retry.succeeded();
            return true;
        }
        if (e.kind == ErrorKind::BadInput) logFatal(e.text);  // the lease is gone
        if (!retry.again(what, e)) {
            if (control.stopped()) return false;
            logFatal(gaveUp("database", retrySeconds, e).text);
        }
    }
}

// ---------------------------------------------------------------- progress

class FastProgress {
public:
    void atBlock(const WalkBlock& b) {
        line_.atBlock(b.block.height, b.block.confirmations);
        height_ = b.block.height;
        tip_ = b.block.height + static_cast<std::int64_t>(b.block.confirmations) - 1;
    }
    void transactionDone() {
        line_.transactionDone();
        ++transactions_;
    }
    // A run-log line every few seconds when standard error is no terminal.
    void batchDone() {
        if (terminal_) return;
        const auto now = Clock::now();
        if (now - lastLog_ < kLogProgressEvery) return;
        const double seconds = std::chrono::duration<double>(now - lastLog_).count();
        logLine(fmt::format("fast walk: block {} of {}, {} transactions, {:.0f} tx/s", height_, tip_, transactions_,
                            static_cast<double>(transactions_ - loggedTransactions_) / seconds));
        lastLog_ = now;
        loggedTransactions_ = transactions_;
    }

private:
    WalkProgress line_;
    bool terminal_ = ::isatty(STDERR_FILENO) == 1;
    std::int64_t height_ = 0, tip_ = 0, transactions_ = 0, loggedTransactions_ = 0;
    Clock::time_point lastLog_ = Clock::now();
};

}  // namespace

void walkClosingLines(std::int64_t realBlocks) {
    consoleLine(fmt::format("realBlocks (blocks with Fee and Amount values): {}", realBlocks));
    consoleLine("reached the end of blockchain");
}

WalkSummary exploreFast(const NodeSettings& node, const ChainStore& store, const std::string& genesisBlock,
                        std::int64_t startFromBlock, const FastWalkConfig& config, const WalkControl& control) {
    WalkSummary summary;
    auto closingLines = [&](std::int64_t realBlocks) {
        summary.realBlocks = realBlocks;
        summary.stopped = control.stopped();
        if (control.closingLines && !summary.stopped) walkClosingLines(realBlocks);
        return summary;
    };
    if (genesisBlock.empty()) return closingLines(0);
    const std::int64_t retrySeconds = config.retrySeconds;
    const DocumentStore& documents = *store.blocks().store;
    if (!storeStep("making an index", retrySeconds, control, [&] { return documents.createIndex("edges", {"txid"}); }))
        return closingLines(0);

    WalkState state(documents, std::chrono::seconds(retrySeconds + 120));
    WalkProgressRecord record;
    if (!storeStep("reading the progress record", retrySeconds, control, [&] {
            Result<WalkProgressRecord> got = state.acquire(std::chrono::seconds(retrySeconds + 180));
            record = std::move(got.value);
            return std::move(got.error);
        }))
        return closingLines(0);
    if (!record.pending.empty() &&
        !storeStep("raising the hour counters", retrySeconds, control, [&] { return state.applyCounts(record.pending); })) {
        state.release();
        return closingLines(0);
    }

    BlockSequenceGuard sequence;
    std::string first = genesisBlock;
    const bool sameWalk = record.genesis == genesisBlock && record.startFromBlock == startFromBlock;
    if (!record.lastHash.empty() && !sameWalk) {
        logLine("fast walk: the progress record is of a walk from another genesisBlock or startFromBlock; "
                "walking from genesisBlock");
        record = WalkProgressRecord{};
    }
    record.genesis = genesisBlock;
    record.startFromBlock = startFromBlock;
    record.pending.clear();

    BlockQueue queue(static_cast<std::size_t>(std::max<std::int64_t>(config.batchTransactions, 1)) * 2);
    ChainReader chain(node, config, control, startFromBlock, sequence, queue);

    if (!record.lastHash.empty()) {
        // Go on after the last stored block, or after its nearest ancestor
        // still on the node's main chain.
        std::string hash = record.lastHash;
        FastBlock block;
        for (bool moved = false;;) {
            Error fatal;
            Error e = chain.blockByHash(hash, 1, block, fatal);
            if (!fatal.ok() && control.stopped()) {
                state.release();
                return closingLines(0);
            }
            if (!fatal.ok()) logFatal(fatal.text);
            if (!e.ok()) {
                check(e);
                logLine(fmt::format("fast walk: the last walked block {} cannot be read; nothing is walked", hash));
                state.release();
                return closingLines(0);
            }
            if (block.confirmations >= 0 || block.block.previousblockhash.empty()) {
                if (moved)
                    logLine(fmt::format("fast walk: block {} has left the node's main chain; going on after its "
                                        "ancestor {} at height {}",
                                        record.lastHash, block.block.hash, block.block.height));
                break;
            }
            moved = true;
            hash = block.block.previousblockhash;
        }
        (void)sequence.accept(block.block.hash, block.block.height);
        first = block.block.nextblockhash;
        if (first.empty() || (control.stopAboveHeight >= 0 && block.block.height >= control.stopAboveHeight)) {
            state.release();
            return closingLines(0);
        }
    }

    std::thread readerThread([&] { chain.run(first); });
    const BatchWriter writer(store, startFromBlock);
    Handoff<LookedUp> looked;
    Handoff<StoreJob> decided;
    std::atomic<std::int64_t> writtenUpTo{0};
    std::int64_t blocksWritten = 0;  // by the writer thread; read after it is joined
    Error fatal;

    // Three stages besides the reader, each on its own thread, batch by batch
    // in chain order: the lookups in the store, the decisions (here), and the
    // writes. A batch is decided while the one before is written, and looked
    // up while that one is decided, so the decisions count the keys of every
    // batch not yet written when the store was asked as stored.
    std::thread lookupThread([&] {
        std::int64_t serial = 0;
        for (bool ended = false; !ended;) {
            LookedUp item;
            std::int64_t txs = 0;
            while (!ended && txs < config.batchTransactions) {
                if (control.stopped()) {
                    ended = true;
                    break;
                }
                std::optional<WalkItem> next = queue.pop(item.blocks.empty());
                if (!next) break;
                if (WalkEnd* end = std::get_if<WalkEnd>(&*next)) {
                    fatal = std::move(end->fatal);
                    ended = true;
                    break;
                }
                WalkBlock& b = std::get<WalkBlock>(*next);
                txs += static_cast<std::int64_t>(b.txs.size()) + 1;
                item.blocks.push_back(std::move(b));
            }
            if (item.blocks.empty()) continue;
            if (control.stopped()) break;  // the blocks taken are walked again by the next walk
            item.serial = ++serial;
            if (!storeStep("looking up stored records", retrySeconds, control, [&] {
                    item.writtenBefore = writtenUpTo.load();
                    return writer.lookUp(item.blocks, item.stored);
                }))
                break;
            looked.push(std::move(item));
        }
        looked.close();
    });

    // Stores each batch decided: its records, then the progress record, then
    // the hour counters.
    std::thread writerThread([&] {
        // Once a batch is abandoned, the later ones are taken and dropped, so
        // that the stages before never wait.
        bool abandoned = false;
        while (std::optional<StoreJob> job = decided.pop()) {
            if (abandoned) continue;
            bool again = false;
            // A stop abandons the batch where it is: the progress record still
            // names the batch before, and the next walk decides this one again.
            if (control.stopped() || !storeStep("storing a batch", retrySeconds, control, [&] {
                    // A failed bulk insert may have stored a part: decided again,
                    // what is stored counts as stored.
                    if (again)
                        if (Error e = writer.plan(job->blocks, job->plan); !e.ok()) return e;
                    again = true;
                    return writer.writeRecords(job->plan);
                })) {
                abandoned = true;
                continue;
            }
            record.lastHash = job->blocks.back().block.hash;
            record.lastHeight = job->blocks.back().block.height;
            std::vector<std::string> hours;
            for (const auto& [hour, by] : job->plan.hours) hours.push_back(hour);
            const bool saved = storeStep("saving the progress record", retrySeconds, control, [&] {
                Result<std::vector<std::int64_t>> before = state.countsOf(hours);
                if (!before.ok()) return std::move(before.error);
                record.pending.clear();
                for (std::size_t i = 0; i < hours.size(); ++i)
                    record.pending.push_back(PendingCount{hours[i], before.value[i], job->plan.hours[i].second});
                return state.save(record);
            });
            if (!saved ||
                !storeStep("raising the hour counters", retrySeconds, control, [&] { return state.applyCounts(record.pending); }))
            {
                abandoned = true;  // the counters are raised by the next walk, from the progress record
                continue;
            }
            writtenUpTo.store(job->serial);
            blocksWritten += static_cast<std::int64_t>(job->blocks.size());
            if (control.batchWritten) {
                const BlockAnswer& last = job->blocks.back().block;
                control.batchWritten(WalkBatch{static_cast<std::int64_t>(job->blocks.size()), job->plan.transactions,
                                               last.height, last.hash, last.time});
            }
        }
    });

    FastProgress progress;
    std::int64_t realBlocks = 0;
    std::deque<std::pair<std::int64_t, std::shared_ptr<const BatchKeys>>> unwritten;
    while (std::optional<LookedUp> item = looked.pop()) {
        while (!unwritten.empty() && unwritten.front().first <= item->writtenBefore) unwritten.pop_front();
        std::vector<const BatchKeys*> earlier;
        for (const auto& u : unwritten) earlier.push_back(u.second.get());
        StoreJob job{item->serial, std::move(item->blocks), {}};
        writer.decide(job.blocks, std::move(item->stored), earlier, job.plan);
        unwritten.emplace_back(job.serial, std::make_shared<const BatchKeys>(job.plan.keys));

        realBlocks += job.plan.transactions;
        for (const WalkBlock& b : job.blocks) {
            progress.atBlock(b);
            if (b.block.height > startFromBlock)
                for (std::size_t k = 1; k < b.block.tx.size(); ++k) progress.transactionDone();
        }
        progress.batchDone();
        decided.push(std::move(job));
    }
    decided.close();
    writerThread.join();
    lookupThread.join();
    queue.stop();
    readerThread.join();
    if (!fatal.ok() && !control.stopped()) logFatal(fatal.text);
    state.release();
    summary.blocks = blocksWritten;
    return closingLines(realBlocks);
}

}  // namespace chainflow
