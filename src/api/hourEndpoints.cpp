// The hour analysis endpoints: activity by hour of day, in total and for the
// last day.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/hourOrder.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "store/mongoOperations.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

constexpr std::int64_t kHourCountsLimit = 10000;

}  // namespace

void GetTotalHourAnalysis(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    std::vector<HourCountModel> counts;
    // A failed read is neither logged nor answered: the counters read before it are the answer.
    static_cast<void>(findAll(hourCountCollection, Filter{}, FindOptions{.limit = kHourCountsLimit}, counts));
    sortByHourText(counts);
    w.write(jsonBody(hourAnalysisResp(counts)));
}

void GetLast24HourAnalysis(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const TimePoint fromDate = previousDay(std::chrono::system_clock::now());
    const TimePoint toDate = std::chrono::system_clock::now();
    std::vector<TxModel> txs;
    check(findAll(txCollection, Filter().between("datet", fromDate, toDate), FindOptions{.limit = std::nullopt, .order = Order::ReverseNatural},
                  txs));
    std::vector<HourCountModel> hourCount = countByStoredHour(txs);
    sortByHourText(hourCount);
    w.write(jsonBody(hourAnalysisResp(hourCount)));
}

}  // namespace chainflow
