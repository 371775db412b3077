// "nodeTimeoutSeconds": read by the file's rules, kept at 60 unless a whole
// number from 0 up is given.
#include <string_view>

#include <gtest/gtest.h>

#include "app/readConfig.hpp"

using namespace chainflow;

namespace {

// An empty error is also the demand that decoding succeeds, so a row that has to fail must give a
// non-empty prefix.
struct TimeoutCase {
    std::string_view json;
    std::int64_t seconds;
    std::string_view error;  // the start of the one run-log line; "" for none
};

// Refusals come in two kinds. "5", 1.5 and 18446744073709551615 never become an int64, so the
// message names the kind of JSON value; -1 and 2147483648 do fit an int64 but miss the range, so
// the message quotes the number. 1e3 is refused for its form, though it equals 1000.
const TimeoutCase kCases[] = {
    {R"({})", 60, ""},
    {R"({"nodeTimeoutSeconds": 5})", 5, ""},
    {R"({"nodeTimeoutSeconds": 0})", 0, ""},
    {R"({"NODETIMEOUTSECONDS": 7})", 7, ""},
    {R"({"nodeTimeoutSeconds": null})", 60, ""},
    {R"({"nodeTimeoutSeconds": 2147483647})", 2147483647, ""},
    {R"({"nodeTimeoutSeconds": "5"})", 60, R"(config.json: cannot read string into "nodeTimeoutSeconds" of type int64)"},
    {R"({"nodeTimeoutSeconds": 1.5})", 60, R"(config.json: cannot read number into "nodeTimeoutSeconds" of type int64)"},
    {R"({"nodeTimeoutSeconds": 1e3})", 60, R"(config.json: cannot read number into "nodeTimeoutSeconds")"},
    {R"({"nodeTimeoutSeconds": true})", 60, R"(config.json: cannot read bool into "nodeTimeoutSeconds")"},
    {R"({"nodeTimeoutSeconds": [5]})", 60, R"(config.json: cannot read array into "nodeTimeoutSeconds")"},
    {R"({"nodeTimeoutSeconds": 18446744073709551615})", 60, R"(config.json: cannot read number into "nodeTimeoutSeconds")"},
    {R"({"nodeTimeoutSeconds": -1})", 60, R"(config.json: cannot read -1 into "nodeTimeoutSeconds": it lies outside 0 to 2147483647)"},
    {R"({"nodeTimeoutSeconds": 2147483648})", 60, R"(config.json: cannot read 2147483648 into "nodeTimeoutSeconds")"},
    // Not one well-formed text: every setting as it was, this one too.
    {R"({"nodeTimeoutSeconds": 5)", 60, "config.json: invalid JSON"},
};

TEST(DecodeConfig, NodeTimeoutSecondsKeepsItsDefaultUnlessWholeAndInRange) {
    for (const TimeoutCase& c : kCases) {
        // A new Config for each row brings back the default 60; with a shared one, the 5 of an
        // earlier row would still be there when a refused value is checked.
        Config config;
        const Error e = decodeConfig(c.json, config);
        EXPECT_EQ(config.NodeTimeoutSeconds, c.seconds) << c.json;
        if (c.error.empty()) {
            EXPECT_TRUE(e.ok()) << c.json << ": " << e.text;
        } else {
            // Only the start is compared, so a row may leave out the tail of the message, such as
            // the type or the range.
            EXPECT_TRUE(e.text.starts_with(c.error)) << c.json << " gave " << e.text;
        }
    }
}

// The refused -5 stands between two good keys: the 3 read after it shows that decoding goes on
// past a bad value.
TEST(DecodeConfig, AWrongNodeTimeoutLeavesTheOtherSettingsRead) {
    Config config;
    const Error e = decodeConfig(R"({"user": "u", "nodeTimeoutSeconds": -5, "startFromBlock": 3})", config);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(config.User, "u");
    EXPECT_EQ(config.StartFromBlock, 3);
    EXPECT_EQ(config.NodeTimeoutSeconds, 60);
}

}  // namespace
