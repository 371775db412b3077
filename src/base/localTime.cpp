/*
 * Splits time points into local calendar fields plus nanoseconds, and formats zone offsets.
 */
#include "base/localTime.hpp"

#include <fmt/format.h>

namespace chainflow {

LocalTime localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long nanos = static_cast<long>(ns % 1'000'000'000);
    // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
    // becomes second -1 with 999,999,999 nanoseconds.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    LocalTime lt;
    localtime_r(&secs, &lt.tm);
    lt.nanos = nanos;
    return lt;
}

std::string zoneOffset(long offsetSeconds, std::string_view separator) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long offset = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // With the sign taken off, -5400 gives "-01" and "30".
    return fmt::format("{}{:02}{}{:02}", sign, offset / 3600, separator, (offset / 60) % 60);
}

}  // namespace chainflow
