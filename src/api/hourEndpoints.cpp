// The hour analysis endpoints: activity by hour of day, in total and for the
// last day.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/hourOrder.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

void GetTotalHourAnalysis(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    std::vector<HourCountModel> counts = answerFrom(
        findAll<HourCountModel>(api.store->hourCounts(), Filter{}, FindOptions{.limit = kListLimit}),
        ReadFailure::Unreported);
    sortByHourText(counts);
    w.write(jsonBody(hourAnalysisModel(counts)));
}

void GetLast24HourAnalysis(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    const TimePoint fromDate = previousDay(std::chrono::system_clock::now());
    const TimePoint toDate = std::chrono::system_clock::now();
    // Counted by hour, so the order they come in does not matter: asked in
    // natural order, the range is read through the index on "datet" (a
    // reversed natural order would make a server scan the collection).
    const std::vector<TxModel> txs =
        answerFrom(findAll<TxModel>(api.store->txs(), Filter().between("datet", fromDate, toDate), FindOptions{}),
                   ReadFailure::Logged);
    std::vector<HourCountModel> hourCount = countByStoredHour(txs);
    sortByHourText(hourCount);
    w.write(jsonBody(hourAnalysisModel(hourCount)));
}

}  // namespace chainflow
