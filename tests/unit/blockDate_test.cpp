/*
 * Checks how a block time, in seconds since 1970, is split into a local year, month, day and hour
 * and written as text. The zone comes from the process-wide TZ setting, so a test that depends on
 * it first puts a ZoneGuard in place, which holds until the test ends. A table covers offsets,
 * summer time and the edges of years. Further tests cover the two-digit hour, the far ends of the
 * 64-bit range and the clamping of blockInstant.
 */
#include "store/blockDate.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace chainflow;

namespace {

// Sets TZ for one test and puts the old value back after it.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The old value is copied into a string before setenv, which may overwrite or free what
        // getenv points to.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An unset TZ differs from one set to an empty text, so it is removed again; tzset then makes
    // the C library take up the change.
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> old_;
};

struct DateCase {
    const char* zone;  // POSIX TZ rules, so no zone database is needed
    std::int64_t time;
    long long year, month, day, hour;
    const char* text;
};

// POSIX offsets count westward, so CET-1 lies one hour east of UTC. M3.5.0 is the last Sunday of
// March, M10.5.0/3 the last of October at 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Midnight in New York comes five hours after UTC's: 1230768000 + 18000 = 1230786000, so one
// second earlier is still 2008 there.
const DateCase kDateCases[] = {
    {"UTC0", 1231006505, 2009, 1, 3, 18, "2009-01-03 18:15:05 +0000 UTC"},
    {"XXX-1", 1231006505, 2009, 1, 3, 19, "2009-01-03 19:15:05 +0100 XXX"},  // one hour east, no DST
    {kBerlin, 1231006505, 2009, 1, 3, 19, "2009-01-03 19:15:05 +0100 CET"},
    {kBerlin, 1625140800, 2021, 7, 1, 14, "2021-07-01 14:00:00 +0200 CEST"},  // summer time
    {kNewYork, 1231006505, 2009, 1, 3, 13, "2009-01-03 13:15:05 -0500 EST"},
    {"IST-5:30", 1231006505, 2009, 1, 3, 23, "2009-01-03 23:45:05 +0530 IST"},
    {"UTC0", 1230767999, 2008, 12, 31, 23, "2008-12-31 23:59:59 +0000 UTC"},  // last second of a year
    {"UTC0", 1230768000, 2009, 1, 1, 0, "2009-01-01 00:00:00 +0000 UTC"},     // and the next
    {kNewYork, 1230785999, 2008, 12, 31, 23, "2008-12-31 23:59:59 -0500 EST"},
    {kNewYork, 1230786000, 2009, 1, 1, 0, "2009-01-01 00:00:00 -0500 EST"},
    {"UTC0", 1230793200, 2009, 1, 1, 7, "2009-01-01 07:00:00 +0000 UTC"},  // hour text "07"
    {"UTC0", 0, 1970, 1, 1, 0, "1970-01-01 00:00:00 +0000 UTC"},
    {"UTC0", -1, 1969, 12, 31, 23, "1969-12-31 23:59:59 +0000 UTC"},
    {"UTC0", 951782400, 2000, 2, 29, 0, "2000-02-29 00:00:00 +0000 UTC"},  // leap day of a 400-year
};

class DateAnalysisCase : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateAnalysisCase, SplitsAndWritesInTheLocalZone) {
    const DateCase& c = GetParam();
    ZoneGuard zone(c.zone);
    const DateModel d = decomposeDate(c.time);
    EXPECT_EQ(d.Year, c.year) << c.zone << " " << c.time;
    EXPECT_EQ(d.Month, c.month) << c.zone << " " << c.time;
    EXPECT_EQ(d.Day, c.day) << c.zone << " " << c.time;
    EXPECT_EQ(d.Hour, c.hour) << c.zone << " " << c.time;
    EXPECT_EQ(timeToDate(c.time), c.text);
}
INSTANTIATE_TEST_SUITE_P(Zones, DateAnalysisCase, ::testing::ValuesIn(kDateCases));

TEST(DateAnalysis, HourTextIsTwoDigitsEveryHour) {
    ZoneGuard zone("UTC0");
    for (int h = 0; h < 24; ++h) {
        // 1799 seconds are 29:59 past the hour; the eight characters from index 11, after
        // "2009-01-01 ", hold the time.
        const std::string text = timeToDate(1230768000 + h * 3600 + 1799);
        const std::string want = fmt::format("{:02}:29:59", h);
        EXPECT_EQ(text.substr(11, 8), want);
    }
}

TEST(DateAnalysis, TimesBeyondTheZoneRulesStillSplit) {
    ZoneGuard zone(kBerlin);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const DateModel far = decomposeDate(kMax);
    // The largest time lies about 292 billion years ahead, far more than a 32-bit year can hold.
    EXPECT_GT(far.Year, 292'000'000'000LL);
    EXPECT_GE(far.Month, 1);
    EXPECT_LE(far.Month, 12);
    EXPECT_LT(decomposeDate(kMin).Year, -292'000'000'000LL);
    EXPECT_FALSE(timeToDate(kMax).empty());
}

TEST(DateAnalysis, BlockInstantClampsToTheDateTimeRange) {
    EXPECT_EQ(blockInstant(1231006505).time_since_epoch(), std::chrono::seconds(1231006505));
    EXPECT_EQ(blockInstant(-5).time_since_epoch(), std::chrono::seconds(-5));
    EXPECT_EQ(blockInstant(std::numeric_limits<std::int64_t>::max()), TimePoint::max());
    EXPECT_EQ(blockInstant(std::numeric_limits<std::int64_t>::min()), TimePoint::min());
}

}  // namespace
