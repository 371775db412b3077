// localTime: a time point as calendar fields in the process's local zone, and
// the zone offset texts that the run log, JSON and block times share.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace chainflow {

struct LocalTime {
    std::tm tm{};    // calendar fields, offset (tm_gmtoff) and zone abbreviation (tm_zone)
    long nanos = 0;  // 0 to 999,999,999 past tm's second
};

LocalTime localTime(std::chrono::system_clock::time_point t);

// `offsetSeconds` east of UTC as a sign, hours and minutes: "+0100" with an
// empty `separator`, "+01:00" with ":".
std::string zoneOffset(long offsetSeconds, std::string_view separator);

}  // namespace chainflow
