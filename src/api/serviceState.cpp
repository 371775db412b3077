/*
 * Gathers what the walk and the API report and turns it into the answers of the two monitoring
 * routes. The reporting methods change plain counters under one mutex, and snapshot copies them
 * out under the same mutex, so that callers format without holding it. metricsText starts from
 * such a snapshot and then takes the lock again for the figures of each route. The mutex is not
 * recursive, so a method that holds it must not call another that locks.
 */
#include "api/serviceState.hpp"

#include <ctime>

#include <fmt/format.h>

namespace chainflow {

namespace {

// Both the pruning in batchStored and the rate in snapshot use this span; entries must be kept at
// least as long as the rate looks back.
constexpr auto kRateWindow = std::chrono::seconds(60);

// A label value with backslash, quote and line end escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The backslash goes in front and the character itself follows below; a line end is
        // replaced as a whole, since a raw one would split the sample line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Writes the two header lines of a metric. They are written even when no sample follows, as for a
// height that is not known.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string rfc3339Utc(ServiceState::SystemClock::time_point t) {
    const std::time_t seconds = ServiceState::SystemClock::to_time_t(t);
    std::tm utc{};
    // The _r form fills the caller's own struct; gmtime shares a static one, which concurrent
    // requests would overwrite.
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

ServiceState::ServiceState(std::string mode, SystemClock::time_point startedAt)
    : mode_(std::move(mode)), startedAt_(startedAt) {}

void ServiceState::setWalking(bool walking) {
    std::lock_guard lock(mutex_);
    // Only the change from idle to walking starts the clock. The walk may report true with every
    // batch, and restarting each time would shrink the span the rate is divided by.
    if (walking && !walking_) walkingSince_ = SteadyClock::now();
    walking_ = walking;
}

void ServiceState::setNodeHeight(std::int64_t height) {
    std::lock_guard lock(mutex_);
    nodeHeight_ = height;
}

void ServiceState::batchStored(std::int64_t blocks, std::int64_t transactions, SteadyClock::time_point at) {
    std::lock_guard lock(mutex_);
    blocks_ += blocks;
    transactions_ += transactions;
    // Entries are expected in time order, oldest in front, so pruning can stop at the first one
    // still inside the window. This keeps the queue bounded while batches arrive.
    recent_.emplace_back(at, transactions);
    while (!recent_.empty() && at - recent_.front().first > kRateWindow) recent_.pop_front();
}

void ServiceState::callFailed(std::string line) {
    std::lock_guard lock(mutex_);
    ++errors_;
    // Nothing clears this after a recovery: it is the last failure of the process, not a sign that
    // one is going on.
    lastError_ = std::move(line);
}

void ServiceState::requestDone(std::string_view route, int code, double seconds) {
    std::lock_guard lock(mutex_);
    // The map's transparent comparison looks up the string_view directly; a string is built only
    // for the first request of a route.
    auto it = routes_.find(route);
    if (it == routes_.end()) it = routes_.emplace(std::string(route), RouteStats{}).first;
    RouteStats& r = it->second;
    ++r.byCode[code];
    ++r.count;
    r.sum += seconds;
    // Each duration is counted in the first bucket that holds it: 0.03 s goes to the 0.05 bucket
    // alone. One of 12 s fits none and shows only in count and sum.
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
        if (seconds <= kDurationBuckets[i]) {
            ++r.buckets[i];
            break;
        }
}

void ServiceState::watchConnections(std::shared_ptr<const std::atomic<std::int64_t>> open) {
    std::lock_guard lock(mutex_);
    open_ = std::move(open);
}

ServiceState::Snapshot ServiceState::snapshot(SteadyClock::time_point now) const {
    std::lock_guard lock(mutex_);
    Snapshot s{.mode = mode_, .walking = walking_, .nodeHeight = nodeHeight_, .transactionsPerSecond = 0,
               .startedAt = startedAt_, .lastError = lastError_, .blocksTotal = blocks_,
               .transactionsTotal = transactions_, .errorsTotal = errors_};
    if (walking_) {
        std::int64_t sum = 0;
        // Filtered again because pruning happens only when a batch arrives; after a quiet spell
        // the queue still holds old entries, and this const method leaves them there.
        for (const auto& [at, n] : recent_)
            if (now - at <= kRateWindow) sum += n;
        // Divides by the time walked so far, up to the window: 500 transactions 20 s into a walk
        // give 25 per second, not 500 / 60. The floor of one second keeps the first moments from
        // dividing by almost nothing.
        const auto span = std::min<SteadyClock::duration>(kRateWindow, now - walkingSince_);
        const double seconds = std::max(1.0, std::chrono::duration<double>(span).count());
        s.transactionsPerSecond = static_cast<double>(sum) / seconds;
    }
    return s;
}

std::string ServiceState::metricsText(std::optional<std::int64_t> storedHeight) const {
    // Must come before the lock below, as snapshot locks the same mutex and would otherwise
    // deadlock. The walk's figures can therefore be slightly older than those of the routes.
    const Snapshot s = snapshot();
    std::string out;
    family(out, "chainflow_stored_height", "gauge", "Height of the highest block stored.");
    if (storedHeight) out += fmt::format("chainflow_stored_height {}\n", *storedHeight);
    family(out, "chainflow_node_height", "gauge", "Height of the node's tip, as last asked.");
    if (s.nodeHeight) out += fmt::format("chainflow_node_height {}\n", *s.nodeHeight);
    family(out, "chainflow_walk_blocks_total", "counter", "Blocks stored by this process's walk.");
    out += fmt::format("chainflow_walk_blocks_total {}\n", s.blocksTotal);
    family(out, "chainflow_walk_transactions_total", "counter", "Transactions stored by this process's walk.");
    out += fmt::format("chainflow_walk_transactions_total {}\n", s.transactionsTotal);
    family(out, "chainflow_walk_errors_total", "counter", "Failed node and database calls of the walk.");
    out += fmt::format("chainflow_walk_errors_total {}\n", s.errorsTotal);

    std::lock_guard lock(mutex_);
    family(out, "chainflow_http_requests_total", "counter", "API requests answered, by route and status code.");
    for (const auto& [route, r] : routes_)
        for (const auto& [code, n] : r.byCode)
            out += fmt::format("chainflow_http_requests_total{{route=\"{}\",code=\"{}\"}} {}\n", labelValue(route),
                               code, n);
    family(out, "chainflow_http_request_duration_seconds", "histogram", "Time to answer an API request, by route.");
    for (const auto& [route, r] : routes_) {
        const std::string name = labelValue(route);
        // The format wants each bucket to include the smaller ones, so the separate counts are
        // summed here: 2, 3, 0 are written as 2, 5, 5.
        std::int64_t cumulative = 0;
        for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
            cumulative += r.buckets[i];
            out += fmt::format("chainflow_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n", name,
                               kDurationBuckets[i], cumulative);
        }
        // Uses the count of all requests, which brings in those longer than the last bound.
        out += fmt::format("chainflow_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", name,
                           r.count);
        out += fmt::format("chainflow_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", name, r.sum);
        out += fmt::format("chainflow_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", name, r.count);
    }
    family(out, "chainflow_http_connections_open", "gauge", "API connections open.");
    // Reads the live counter at this moment; 0 until watchConnections has handed one over.
    out += fmt::format("chainflow_http_connections_open {}\n", open_ ? open_->load() : 0);
    return out;
}

}  // namespace chainflow
