#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

using namespace std::chrono;

using namespace chainflow;

struct DurationCase {
    nanoseconds span;
    const char* text;
};

const DurationCase kDurationCases[] = {
    {nanoseconds(0), "0s"},
    {nanoseconds(1), "1ns"},
    {nanoseconds(999), "999ns"},
    {nanoseconds(1'000), "1\xC2\xB5s"},
    {nanoseconds(1'500), "1.5\xC2\xB5s"},
    {microseconds(2'500), "2.5ms"},
    {nanoseconds(1'234'567), "1.234567ms"},
    {milliseconds(1'500), "1.5s"},
    {seconds(90), "1m30s"},
    {hours(1), "1h0m0s"},
    {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
    {seconds(180) + milliseconds(500), "3m0.5s"},
    {nanoseconds(1'000'000'001), "1.000000001s"},
    {-milliseconds(1'500), "-1.5s"},
    {-nanoseconds(5), "-5ns"},
    {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
};

TEST(DurationText, Table) {
    for (const DurationCase& c : kDurationCases) EXPECT_EQ(durationText(c.span), c.text) << c.span.count();
}

class LocalZone : public ::testing::Test {
protected:
    void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override { use("UTC"); }
};

TEST_F(LocalZone, TimeTextCarriesFractionOffsetAndAbbreviation) {
    use("UTC");
    const auto t = system_clock::time_point(seconds(1231006505));
    EXPECT_EQ(timeText(t), "2009-01-03 18:15:05 +0000 UTC");
    EXPECT_EQ(timeText(t + nanoseconds(123'450'000)), "2009-01-03 18:15:05.12345 +0000 UTC");
    EXPECT_EQ(timeText(t + nanoseconds(1)), "2009-01-03 18:15:05.000000001 +0000 UTC");
    use("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(timeText(t), "2009-01-03 19:15:05 +0100 CET");
    use("<-0330>3:30");
    EXPECT_EQ(timeText(t), "2009-01-03 14:45:05 -0330 -0330");
}

TEST(TextForm, ValuesOfEachKind) {
    EXPECT_EQ(textForm("a"), "a");
    EXPECT_EQ(textForm(std::string("b")), "b");
    EXPECT_EQ(textForm(42), "42");
    EXPECT_EQ(textForm(std::int64_t{-7}), "-7");
    EXPECT_EQ(textForm(true), "true");
    EXPECT_EQ(textForm(milliseconds(2)), "2ms");
    EXPECT_EQ(textForm(Error::make(ErrorKind::Io, "disk full")), "disk full");
}
