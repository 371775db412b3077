/*
 * Counts transactions per stored hour, orders such counters and splits them into parallel lists; a
 * separate helper steps a time back one day. Counting yields hash order and the lists keep the
 * order given, so sorting has to come between them.
 */
#include "analysis/hourOrder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

namespace chainflow {

void sortByHourText(std::vector<HourCountModel>& counts) {
    // std::string compares its bytes as unsigned char, a prefix first.
    std::sort(counts.begin(), counts.end(),
              [](const HourCountModel& a, const HourCountModel& b) { return a.Hour < b.Hour; });
}

HourAnalysisModel hourAnalysisModel(const std::vector<HourCountModel>& counts) {
    HourAnalysisModel resp;
    for (const HourCountModel& c : counts) {
        // Both appends run once per counter, so equal positions in Labels and Data belong
        // together.
        append(resp.Labels, c.Hour);
        append(resp.Data, static_cast<WordInt>(c.Count));
    }
    return resp;
}

std::vector<HourCountModel> countByStoredHour(const std::vector<TxModel>& txs) {
    std::unordered_map<WordInt, std::int64_t> hourFrequencies;
    for (const TxModel& tx : txs) ++hourFrequencies[tx.Date.Hour];
    std::vector<HourCountModel> hourCount;
    hourCount.reserve(hourFrequencies.size());
    for (const auto& [hour, frequency] : hourFrequencies) hourCount.push_back({std::to_string(hour), frequency});
    return hourCount;
}

TimePoint previousDay(TimePoint now) {
    using namespace std::chrono;
    const auto sinceEpoch = now.time_since_epoch();
    // Rounds down even before the epoch, so the fraction added back at the end is never negative:
    // -0.5 s gives -1 and +0.5.
    const auto whole = floor<seconds>(sinceEpoch);
    const std::time_t secs = static_cast<std::time_t>(whole.count());
    std::tm local{};
    localtime_r(&secs, &local);
    // On the 1st this gives day 0, which mktime() normalizes to the previous month's last day.
    local.tm_mday -= 1;
    local.tm_isdst = -1;  // let the zone's rules decide for the earlier day
    const std::time_t earlier = std::mktime(&local);
    return TimePoint(duration_cast<TimePoint::duration>(seconds(earlier)) + (sinceEpoch - whole));
}

}  // namespace chainflow
