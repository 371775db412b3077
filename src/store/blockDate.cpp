/*
 * Splits a block time, in seconds since the Unix epoch, into calendar parts and formats them. The
 * date, text and hour functions share localCalendar, which asks the C library for local time and
 * falls back to utcCalendar's own arithmetic; blockInstant only converts and clamps.
 */
#include "store/blockDate.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/localTime.hpp"

namespace chainflow {

namespace {

struct Calendar {
    std::int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long offsetSeconds = 0;  // east of UTC
    std::string zone;
};

// Division rounding down instead of towards zero: -1 by 146097 gives -1, not 0, which keeps days
// before the year 0 in the right era.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The proleptic Gregorian date of `t` in UTC, for any 64-bit count of seconds.
Calendar utcCalendar(std::int64_t t) {
    Calendar c;
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    // C++ remainders take the sign of `t`, so times before 1970 borrow a day: -1 becomes day -1
    // with 86399 seconds, 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    // Days to civil date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719468;
    // For t = 0, z is 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of a year
    // that starts in March. That is month index 10, so 1 January 1970.
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    c.zone = "UTC";
    return c;
}

Calendar localCalendar(std::int64_t t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    // Fails when the year does not fit in tm_year.
    if (localtime_r(&secs, &tm) == nullptr) return utcCalendar(t);
    Calendar c;
    c.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    c.offsetSeconds = tm.tm_gmtoff;
    c.zone = tm.tm_zone ? tm.tm_zone : "";
    return c;
}

}  // namespace

DateModel decomposeDate(std::int64_t blockTime) {
    const Calendar c = localCalendar(blockTime);
    DateModel date;
    date.Hour = c.hour;
    date.Day = c.day;
    date.Month = c.month;
    date.Year = c.year;
    return date;
}

std::string timeToDate(std::int64_t blockTime) {
    const Calendar c = localCalendar(blockTime);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {} {}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       zoneOffset(c.offsetSeconds, ""), c.zone);
}

TimePoint blockInstant(std::int64_t blockTime) {
    using Duration = TimePoint::duration;
    // The whole seconds a TimePoint can hold, 9223372036 with nanosecond ticks. Checking first
    // matters because the conversion below multiplies and would overflow.
    constexpr std::int64_t kMaxSeconds =
        std::numeric_limits<Duration::rep>::max() / (Duration::period::den / Duration::period::num);
    if (blockTime > kMaxSeconds) return TimePoint::max();
    if (blockTime < -kMaxSeconds) return TimePoint::min();
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(blockTime)));
}

std::string hourText(std::int64_t blockTime) { return fmt::format("{:02}", localCalendar(blockTime).hour); }

}  // namespace chainflow
