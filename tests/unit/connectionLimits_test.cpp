// The http connection-limit keys of config.json, from the file's text to the
// limits both servers get.
#include <gtest/gtest.h>

#include <string>

#include "app/readConfig.hpp"
#include "app/serverLimits.hpp"

using namespace chainflow;

namespace {

using std::chrono::seconds;

// One config text and what must come of it. The three limits are expected even where wellTyped is
// false, because a failed decode still fills in the keys it could read.
struct LimitsCase {
    const char* json;
    seconds request;
    seconds idle;
    std::size_t maxConnections;
    bool wellTyped;
};

// The defaults are 30 s, 60 s and 10000. Zero is a value of its own and must not fall back to them
// as a negative does. 1.5 is not cut down to 1: it is reported, idle stays at 60 s and the 8
// beside it is still taken. 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer
// holds, and counts as a wrong type too.
const LimitsCase kLimitsCases[] = {
    {R"({})", seconds(30), seconds(60), 10000, true},
    {R"({"httpRequestTimeoutSeconds": 5, "httpIdleTimeoutSeconds": 7, "httpMaxConnections": 4})", seconds(5),
     seconds(7), 4, true},
    {R"({"HTTPREQUESTTIMEOUTSECONDS": 5})", seconds(5), seconds(60), 10000, true},  // keys in any case
    {R"({"httpRequestTimeoutSeconds": 0, "httpIdleTimeoutSeconds": 0, "httpMaxConnections": 0})", seconds(0),
     seconds(0), 0, true},  // 0: no limit
    {R"({"httpRequestTimeoutSeconds": -1, "httpIdleTimeoutSeconds": -5, "httpMaxConnections": -2})", seconds(30),
     seconds(60), 10000, true},  // negative: the default
    {R"({"httpRequestTimeoutSeconds": null})", seconds(30), seconds(60), 10000, true},
    // A wrong type keeps that key's default; the rest is read.
    {R"({"httpRequestTimeoutSeconds": "5", "httpIdleTimeoutSeconds": 7})", seconds(30), seconds(7), 10000, false},
    {R"({"httpIdleTimeoutSeconds": 1.5, "httpMaxConnections": 8})", seconds(30), seconds(60), 8, false},
    {R"({"httpMaxConnections": 18446744073709551615})", seconds(30), seconds(60), 10000, false},
    {R"({"httpMaxConnections": [4]})", seconds(30), seconds(60), 10000, false},
};

class LimitsFromConfig : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(LimitsFromConfig, DefaultsZeroAndWrongTypes) {
    const LimitsCase& c = GetParam();
    Config settings;
    const Error e = decodeConfig(c.json, settings);
    // EXPECT rather than ASSERT, so that the limits are checked after a failed decode as well.
    EXPECT_EQ(e.ok(), c.wellTyped) << c.json << ": " << e.text;
    const ConnectionLimits limits = connectionLimits(settings);
    EXPECT_EQ(limits.requestTimeout, c.request) << c.json;
    EXPECT_EQ(limits.idleTimeout, c.idle) << c.json;
    EXPECT_EQ(limits.maxConnections, c.maxConnections) << c.json;
}
INSTANTIATE_TEST_SUITE_P(Keys, LimitsFromConfig, ::testing::ValuesIn(kLimitsCases));

// The cases above run under the suite name Keys/LimitsFromConfig, so this plain test can use the
// bare name.
TEST(LimitsFromConfig, OtherSettingsAreReadBesideThem) {
    Config settings;
    ASSERT_TRUE(decodeConfig(R"({"httpMaxConnections": 3, "server": {"serverPort": "3000"}})", settings).ok());
    EXPECT_EQ(settings.Server.ServerPort, "3000");
    EXPECT_EQ(settings.HttpMaxConnections, 3);
}

}  // namespace
