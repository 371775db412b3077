#include "chain/chainReader.hpp"

#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/jsonString.hpp"
#include "base/log.hpp"
#include "chain/hashText.hpp"
#include "chain/walkRecords.hpp"
#include "chain/walkRetry.hpp"

namespace chainflow {

namespace {

constexpr std::size_t kMissCallsPerBatch = 500;            // getrawtransaction calls in one node batch
constexpr int kAheadFailuresBeforeAlone = 3;               // answered batches without the block wanted
constexpr std::size_t kBytesPerMiB = std::size_t{1} << 20;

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

// The JSON array of `items`, each already a JSON text. (Appended piece by
// piece: g++ 12 at -O3 warns wrongly on "[" + text.)
std::string jsonArray(std::initializer_list<std::string_view> items) {
    std::string out = "[";
    for (std::string_view item : items) {
        if (out.size() > 1) out += ',';
        out += item;
    }
    out += ']';
    return out;
}

NodeCall getBlockCall(const std::string& hash, std::int64_t verbosity) {
    return NodeCall{"getblock", jsonArray({jsonString(hash), std::to_string(verbosity)})};
}

NodeCall getRawTransactionCall(const std::string& txid) {
    return NodeCall{"getrawtransaction", jsonArray({jsonString(txid), "1"})};
}

// `outputs`: a list of outputs or the cache's outputs of a transaction.
template <typename Outputs>
void spendFrom(Spent& s, const Outputs& outputs, std::uint32_t vout) {
    if (vout >= outputs.size()) {
        s.outOfRange = true;
        s.outputCount = outputs.size();
        return;
    }
    s.output = outputs.at(vout);
}

}  // namespace

bool linkNames(std::string_view link, const std::string& fetchedHash) {
    const Result<std::string> want = readHashText(link);
    return want.ok() && want.value == fetchedHash;
}

ChainReader::ChainReader(const NodeSettings& node, const FastWalkConfig& config, std::int64_t startFromBlock,
                         BlockSequenceGuard& sequence, WalkQueue& out, const WalkControl& control)
    : node_(node),
      config_(config),
      control_(control),
      startFromBlock_(startFromBlock),
      sequence_(sequence),
      out_(out),
      cache_(static_cast<std::size_t>(config.cacheMiB) * kBytesPerMiB),
      client_(node),
      verbosity_(config.verbosity) {}

ChainReader::~ChainReader() { dropAhead(); }

void ChainReader::run(const std::string& firstHash) {
    WalkEnd end = walk(firstHash);
    dropAhead();
    out_.push(WalkItem{std::move(end)});
}

Error ChainReader::blockByHash(const std::string& hash, std::int64_t verbosity, FastBlock& block, Error& fatal) {
    Error callError;
    fatal = nodeBatch(
        client_, {getBlockCall(hash, verbosity)},
        [&](std::size_t, const Error& e, simdjson::dom::element result) {
            callError = e.ok() ? decodeBlockAnswer(result, fastBlockRules(verbosity), block) : e;
        },
        config_.retrySeconds, control_);
    return callError;
}

void ChainReader::batchFailed(const Error& e) const {
    const std::string line = fmt::format("fast walk: a node request failed, trying again: {}", e.text);
    if (control_.callFailed) control_.callFailed(line);
    if (!control_.outages) logLine(line);
}

WalkEnd ChainReader::walk(std::string link) {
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

// The block `link` names, fetched on its own, at a lower verbosity when the
// node does not give it at the one asked; false when the walk ends.
bool ChainReader::fetchByLink(const std::string& link, FastBlock& block, WalkEnd& end) {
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
            if (v >= kVerbosityTransactions && v < verbosity_) verbosity_ = v;  // the node does not offer the higher one
            return true;
        }
        if (v <= kVerbosityIds) {
            check(e);
            return false;
        }
    }
}

// The next block from the batches fetched ahead, when it is the one the
// link names; starts more batches.
bool ChainReader::takeAhead(const std::string& link, std::int64_t height, FastBlock& block) {
    if (aheadFailures_ >= kAheadFailuresBeforeAlone) return false;  // the node has no usable getblockhash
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
    if (!linkNames(link, f.hash)) return false;
    if (!f.error.ok()) return false;  // asked again on its own, at a lower verbosity if need be
    aheadFailures_ = 0;
    block = std::move(f.block);
    return true;
}

// Keeps a batch in flight per node connection. A batch that gets no thread
// of its own runs when the walk comes to take it.
void ChainReader::startJobs() {
    while (jobs_.size() < static_cast<std::size_t>(config_.nodeConnections)) {
        const std::int64_t from = nextAhead_;
        nextAhead_ += config_.fetchBlocks;
        auto job = [this, from] { return fetchRange(from); };
        try {
            jobs_.push_back(std::async(std::launch::async, job));
        } catch (const std::system_error&) {
            jobs_.push_back(std::async(std::launch::deferred, job));
        }
    }
}

void ChainReader::dropAhead() {
    for (Job& j : jobs_) j.wait();
    jobs_.clear();
    ready_.clear();
}

std::unique_ptr<BatchNodeClient> ChainReader::borrowClient() {
    std::lock_guard lock(poolMutex_);
    if (pool_.empty()) return std::make_unique<BatchNodeClient>(node_);
    auto c = std::move(pool_.back());
    pool_.pop_back();
    return c;
}

void ChainReader::returnClient(std::unique_ptr<BatchNodeClient> c) {
    std::lock_guard lock(poolMutex_);
    pool_.push_back(std::move(c));
}

// The main-chain blocks at heights from `from` on, as far as the node
// gives them. Failures give fewer blocks, never a wrong one: the walk
// takes a block only when a link names it.
ChainReader::Ahead ChainReader::fetchRange(std::int64_t from) {
    Ahead ahead;
    std::vector<Fetched>& got = ahead.blocks;
    auto client = borrowClient();
    std::vector<NodeCall> calls;
    for (std::int64_t h = from; h < from + config_.fetchBlocks; ++h)
        calls.push_back(NodeCall{"getblockhash", jsonArray({std::to_string(h)})});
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
    if (!e.ok()) batchFailed(e);
    ahead.answered = e.ok();
    if (e.ok() && !hashes.empty()) {
        calls.clear();
        const std::int64_t v = verbosity_;
        for (const std::string& h : hashes) calls.push_back(getBlockCall(h, v));
        Error b = client->callBatch(calls, [&](std::size_t i, const Error& error, simdjson::dom::element result) {
            Fetched f{hashes[i], error, {}};
            if (f.error.ok()) f.error = decodeBlockAnswer(result, fastBlockRules(v), f.block);
            f.block.verbosity = v;
            got.push_back(std::move(f));
        });
        if (!b.ok()) {
            batchFailed(b);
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
bool ChainReader::resolve(FastBlock fetched, WalkBlock& walked, WalkEnd& end) {
    walked.block = std::move(fetched.block);
    if (walked.block.height <= startFromBlock_) return true;
    if (!takeTransactions(fetched, walked, end)) return false;
    const bool ok = resolveInputs(walked, end);
    prevouts_.clear();
    if (!ok) return false;
    logSkipped(walked);
    return true;
}

// The transactions after the first: from the block when it holds them,
// otherwise asked for in batches. Every transaction's outputs go to the cache.
bool ChainReader::takeTransactions(FastBlock& fetched, WalkBlock& walked, WalkEnd& end) {
    const BlockAnswer& block = walked.block;
    const std::size_t n = block.tx.size();
    if (fetched.withTransactions) {
        for (std::size_t k = 0; k < n; ++k) {
            FastTx& t = fetched.txs[k];
            cache_.put(t.tx.txid, t.tx.vout);
            if (k == 0) continue;
            walked.txs.push_back(WalkTx{t.tx.txid, {}, std::move(t.tx), {}});
            // A node below verbosity 3 has no "prevout"; one there is no answer of the node's.
            prevouts_.push_back(fetched.verbosity >= kVerbosityPrevout ? std::move(t.prevout)
                                                                       : std::vector<std::optional<TxOutput>>{});
        }
        return true;
    }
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
        calls.push_back(getRawTransactionCall(hash.value));
        asked.push_back(k - 1);
    }
    return fetchTransactions(
        calls,
        [&](std::size_t i, const Error& error, FastTx& t) {
            WalkTx& w = walked.txs[asked[i]];
            if (!error.ok()) {
                w.error = error;
                return;
            }
            cache_.put(t.tx.txid, t.tx.vout);
            w.tx = std::move(t.tx);
        },
        end);
}

// One run-log line per transaction or input the walk skips, in block order.
void ChainReader::logSkipped(const WalkBlock& walked) const {
    for (const WalkTx& t : walked.txs) {
        if (!t.error.ok()) {
            check(t.error);
            continue;
        }
        for (std::size_t i = 0; i < t.spent.size(); ++i) {
            const Spent& s = t.spent[i];
            if (!s.error.ok()) check(s.error);
            else if (s.outOfRange) logLine(outOfRangeLine(t.tx, t.tx.vin[i], s.outputCount));
        }
    }
}

bool ChainReader::fetchTransactions(const std::vector<NodeCall>& calls, const EachTx& each, WalkEnd& end) {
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

// Every input's spent output: from the block's "prevout", else the cache,
// else one batch of getrawtransaction calls for the block's misses.
bool ChainReader::resolveInputs(WalkBlock& walked, WalkEnd& end) {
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
            if (const OutputCache::Outputs outputs = cache_.get(id.value)) {
                spendFrom(s, outputs, w.tx.vin[i].vout);
                continue;
            }
            auto [it, fresh] = missing.try_emplace(id.value);
            if (fresh) order.push_back(id.value);
            it->second.push_back(Ref{t, i});
        }
    }
    if (order.empty()) return true;
    std::vector<NodeCall> calls;
    for (const std::string& id : order) calls.push_back(getRawTransactionCall(id));
    return fetchTransactions(
        calls,
        [&](std::size_t i, const Error& error, FastTx& t) {
            if (error.ok()) cache_.put(order[i], t.tx.vout);
            for (const Ref& r : missing[order[i]]) {
                WalkTx& w = walked.txs[r.tx];
                if (!error.ok()) w.spent[r.input].error = error;
                else spendFrom(w.spent[r.input], t.tx.vout, w.tx.vin[r.input].vout);
            }
        },
        end);
}

}  // namespace chainflow
