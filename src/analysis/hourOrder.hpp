// hourOrder: the pure parts of the hour analyses: counting by hour, the order
// of hour texts, the answer's two lists, and the window of the last day.
#pragma once

#include <vector>

#include "store/models.hpp"

namespace chainflow {

// Sorts `counts` by Hour, comparing the texts byte by byte, a prefix first:
// "0" < "1" < "10" < "2". Equal texts come in no fixed order.
void sortByHourText(std::vector<HourCountModel>& counts);

// Labels and Data from `counts`, in its order; both absent when it is empty.
HourAnalysisModel hourAnalysisModel(const std::vector<HourCountModel>& counts);

// One counter per hour stored with the transactions (Date.Hour), the hour in
// decimal without leading zeros ("7"), counting the transactions of that
// hour. In no fixed order.
std::vector<HourCountModel> countByStoredHour(const std::vector<TxModel>& txs);

// The same clock time on the previous calendar day in the local zone, so 23
// or 25 hours back across a change of daylight saving time. A clock time that
// the previous day skips is resolved as mktime() resolves it.
TimePoint previousDay(TimePoint now);

}  // namespace chainflow
