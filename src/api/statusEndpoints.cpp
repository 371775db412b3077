// The service's own state: GET /status for users and the front-end, GET
// /metrics for monitoring systems.
#include <optional>
#include <string>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"
#include "api/serviceState.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

namespace {

// The block stored at the greatest height, read by the height index; none on
// an empty store or a failed read (logged).
std::optional<BlockModel> storedTip(const ChainStore& store) {
    // Descending with a limit of one lets the index give the greatest height without reading the
    // other blocks.
    const KeyRange tip{.key = "height", .direction = KeyRange::Direction::Descending, .limit = 1};
    std::vector<BlockModel> top =
        answerFrom(findAllInRange<BlockModel>(store.blocks(), tip), ReadFailure::Logged);
    // A failed read that returned nothing ends here too, so callers cannot tell it from an empty
    // store except by the log.
    if (top.empty()) return std::nullopt;
    return std::move(top.front());
}

}  // namespace

void Status(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    // Stands in when the context has no service state. It is made per request, so "startedAt" is
    // then the time of the request.
    const ServiceState idle("serve", std::chrono::system_clock::now());
    // Both branches are lvalues, so this picks a reference; a ServiceState cannot be copied
    // because of its mutex.
    const ServiceState::Snapshot s = (api.service ? *api.service : idle).snapshot();
    const std::optional<BlockModel> tip = storedTip(*api.store);
    JsonWriter j;
    j.beginObject();
    j.key("mode");
    j.string(s.mode);
    j.key("walking");
    j.boolean(s.walking);
    j.key("storedHeight");
    // Height, hash and block time come from the one tip read above, so they describe the same
    // block, or are all null.
    tip ? j.integer(tip->Height) : j.null();
    j.key("storedHash");
    tip ? j.string(tip->Hash) : j.null();
    j.key("nodeHeight");
    s.nodeHeight ? j.integer(*s.nodeHeight) : j.null();
    j.key("transactionsPerSecond");
    j.number(s.transactionsPerSecond);
    j.key("lastBlockTime");
    tip ? j.string(rfc3339Utc(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(tip->Time))))
        : j.null();
    j.key("startedAt");
    j.string(rfc3339Utc(s.startedAt));
    j.key("lastError");
    s.lastError ? j.string(*s.lastError) : j.null();
    j.endObject();
    w.write(j.takeText() + "\n");
}

void Metrics(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    const std::optional<BlockModel> tip = storedTip(*api.store);
    // An absent tip stays absent instead of becoming 0, which would read as a store holding the
    // first block.
    const std::optional<std::int64_t> height = tip ? std::optional<std::int64_t>(tip->Height) : std::nullopt;
    const ServiceState idle("serve", std::chrono::system_clock::now());
    w.setHeader(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    // No line end is added, since metricsText already ends its last line with one.
    w.write((api.service ? *api.service : idle).metricsText(height));
}

}  // namespace chainflow
