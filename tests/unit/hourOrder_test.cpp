/*
 * Checks how transactions are counted by hour, how those counts are ordered and written as JSON,
 * and how the start of a one-day window is found. Counts go through sortByHourText before
 * hourAnalysisModel, which keeps the order it is given. The window tests change the time zone of
 * the whole process, so their fixture puts it back afterwards.
 */
#include "analysis/hourOrder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "api/json.hpp"

using namespace std::chrono;

using namespace chainflow;

namespace {

std::vector<std::string> hoursOf(const std::vector<HourCountModel>& counts) {
    std::vector<std::string> out;
    for (const HourCountModel& c : counts) out.push_back(c.Hour);
    return out;
}

std::vector<HourCountModel> countsOf(const std::vector<std::string>& hours) {
    std::vector<HourCountModel> out;
    for (const std::string& h : hours) out.push_back({h, 1});
    return out;
}

std::string json(const HourAnalysisModel& resp) {
    JsonWriter w;
    writeJson(w, resp);
    return w.text();
}

TxModel txAtHour(WordInt hour) {
    TxModel tx;
    tx.Date.Hour = hour;
    return tx;
}

}  // namespace

TEST(SortByHourText, Table) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // The order is that of text, not of numbers: "10" precedes "2" because '1' sorts before '2'.
    // Compared as a signed char, \xff would be negative and land before "A".
    const Case cases[] = {
        {{"18", "07", "00"}, {"00", "07", "18"}},
        {{"9", "23", "2", "10"}, {"10", "2", "23", "9"}},
        {{"1", "10", "0"}, {"0", "1", "10"}},  // a prefix comes first
        {{"\xff", "a", "A"}, {"A", "a", "\xff"}},  // bytes compare unsigned
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto counts = countsOf(c.in);
        sortByHourText(counts);
        EXPECT_EQ(hoursOf(counts), c.out);
    }
}

TEST(SortByHourText, UnpaddedHoursOfADay) {
    std::vector<std::string> hours;
    for (int h = 0; h < 24; ++h) hours.push_back(std::to_string(h));
    // The fixed seed keeps runs repeatable. The expected order does not depend on how the library
    // shuffles.
    std::shuffle(hours.begin(), hours.end(), std::mt19937(7));
    auto counts = countsOf(hours);
    sortByHourText(counts);
    const std::vector<std::string> expected = {"0",  "1",  "10", "11", "12", "13", "14", "15",
                                               "16", "17", "18", "19", "2",  "20", "21", "22",
                                               "23", "3",  "4",  "5",  "6",  "7",  "8",  "9"};
    EXPECT_EQ(hoursOf(counts), expected);
}

TEST(HourAnalysisModel, ListsInOrderOrBothNull) {
    // With no counts both lists are null, not empty arrays.
    EXPECT_EQ(json(hourAnalysisModel({})), R"({"labels":null,"data":null})");
    EXPECT_EQ(json(hourAnalysisModel({{"00", 1}, {"07", 2}, {"18", 5}})),
              R"({"labels":["00","07","18"],"data":[1,2,5]})");
}

TEST(CountByStoredHour, UnpaddedCountsPerHour) {
    std::vector<TxModel> txs = {txAtHour(23), txAtHour(10), txAtHour(0), txAtHour(10), txAtHour(7)};
    auto counts = countByStoredHour(txs);
    sortByHourText(counts);
    // Hour 10 occurs twice, so the 2 stands at the same index as the label "10". Stored hours are
    // numbers and get no leading zero, hence "0" and "7".
    EXPECT_EQ(json(hourAnalysisModel(counts)), R"({"labels":["0","10","23","7"],"data":[1,2,1,1]})");
    EXPECT_TRUE(countByStoredHour({}).empty());
}

class PreviousDay : public ::testing::Test {
protected:
    // Runs after a failed expectation as well, so a test's zone does not reach the next one.
    void TearDown() override { setZone(saved_); }
    // An empty name removes TZ. tzset then makes the C library take up the change.
    void setZone(const std::string& zone) {
        if (zone.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    // Read when the fixture is built, before a test body can call setZone.
    std::string saved_ = std::getenv("TZ") ? std::getenv("TZ") : "";
};

TEST_F(PreviousDay, SameClockTimeOneCalendarDayBack) {
    struct Case {
        const char* zone;
        std::int64_t nowSeconds;
        hours length;  // of the window
    };
    // The window runs between equal clock times, so its length follows the clock change. On
    // 2024-03-31, 12:00 CEST is 10:00 UTC, while 12:00 CET the day before is 11:00 UTC: 23 hours.
    // In October the offset shrinks instead, which gives 25.
    const Case cases[] = {
        {"UTC", 1'700'000'000, hours(24)},
        {"Europe/Berlin", 1'711'879'200, hours(23)},  // 2024-03-31 12:00 CEST, the day clocks went forward
        {"Europe/Berlin", 1'730'023'200, hours(25)},  // 2024-10-27 11:00 CET, the day clocks went back
        {"America/New_York", 1'710'086'400, hours(23)},  // 2024-03-10 12:00 EDT
    };
    for (const Case& c : cases) {
        setZone(c.zone);
        // The extra 123 ms must be carried over to the earlier time; otherwise the difference
        // would not be a whole number of hours.
        const TimePoint now = TimePoint(seconds(c.nowSeconds)) + milliseconds(123);
        const TimePoint from = previousDay(now);
        EXPECT_EQ(now - from, c.length) << c.zone << " " << c.nowSeconds;
    }
}
