/*
 * Feeds JSON texts to decodeConfig and checks its two results: the settings written into the
 * Config it is given and the Error it returns. Most tests go through decode(), which starts from a
 * default Config, so a refused or absent setting shows up as its default. The null test calls
 * decodeConfig itself, because it needs a setting filled in beforehand. A value of the wrong type
 * is reported but costs only its own field, while a text that is not one well-formed JSON value
 * stores nothing.
 */
#include "app/readConfig.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace chainflow;

namespace {

// Both results are kept together because a failed decode can still have filled other settings, and
// the tests look at the two side by side.
struct Decoded {
    Config config;
    Error error;
};

Decoded decode(std::string_view text) {
    Decoded d;
    d.error = decodeConfig(text, d.config);
    return d;
}

// The ports are quoted because their fields are strings; a bare 18332 is refused. The
// malformed-text cases also build on this text, so changing its length moves the place where they
// cut it.
const char* kFull = R"({
  "user": "u", "pass": "p", "host": "127.0.0.1", "port": "18332",
  "genesisTx": "gt", "genesisBlock": "00ab", "startFromBlock": -1,
  "server": {"serverIP": "0.0.0.0", "serverPort": "3000", "webserverPort": "8080",
             "allowedIPs": ["127.0.0.1"], "blockedIPs": ["10.0.0.5", "10.0.0.6"]},
  "mongodb": {"ip": "localhost:27017", "database": "chain"}
})";

}  // namespace

TEST(DecodeConfig, EveryKeyOfACompleteFile) {
    Decoded d = decode(kFull);
    ASSERT_TRUE(d.error.ok()) << d.error.text;
    const Config& c = d.config;
    EXPECT_EQ(c.User, "u");
    EXPECT_EQ(c.Pass, "p");
    EXPECT_EQ(c.Host, "127.0.0.1");
    EXPECT_EQ(c.Port, "18332");
    EXPECT_EQ(c.GenesisTx, "gt");
    EXPECT_EQ(c.GenesisBlock, "00ab");
    EXPECT_EQ(c.StartFromBlock, -1);
    EXPECT_EQ(c.Server.ServerIP, "0.0.0.0");
    EXPECT_EQ(c.Server.ServerPort, "3000");
    EXPECT_EQ(c.Server.WebServerPort, "8080");
    EXPECT_EQ(c.Server.AllowedIPs, std::vector<std::string>{"127.0.0.1"});
    // The outer parentheses keep the comma between the two addresses from splitting the macro's
    // arguments; the one-element list above has no comma and needs none.
    EXPECT_EQ(c.Server.BlockedIPs, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(c.Mongodb.IP, "localhost:27017");
    EXPECT_EQ(c.Mongodb.Database, "chain");
}

// Ignoring case holds for the group names and for the keys inside them alike: "SERVERPORT" within
// "Server" still reaches ServerPort.
TEST(DecodeConfig, KeysMatchExactlyFirstThenWithoutCase) {
    Decoded d = decode(R"({"USER": "upper", "Server": {"SERVERPORT": "1"}, "MongoDB": {"IP": "h"}})");
    EXPECT_TRUE(d.error.ok());
    EXPECT_EQ(d.config.User, "upper");
    EXPECT_EQ(d.config.Server.ServerPort, "1");
    EXPECT_EQ(d.config.Mongodb.IP, "h");
    // The exact key wins whatever comes later, but a later exact key overwrites.
    EXPECT_EQ(decode(R"({"user": "a", "USER": "b"})").config.User, "b");
    // Unknown keys do not stop the reading, whether they hold a number or an object: the "user"
    // that follows them still arrives.
    EXPECT_EQ(decode(R"({"extra": 1, "nested": {"user": "x"}, "user": "a"})").config.User, "a");
}

TEST(DecodeConfig, WrongTypesLeaveOnlyThatFieldEmpty) {
    struct Case {
        const char* text;
        const char* user;        // the field that stays readable
        std::int64_t startFrom;  // 0 when refused
    };
    // 9223372036854775808 is one more than the largest int64 and is refused, while the same digits
    // with a minus sign are the smallest int64 and must be read. A reader that took the digits as
    // a positive int64 before applying the sign would lose that last value.
    const Case cases[] = {
        {R"({"user": "a", "startFromBlock": "-1"})", "a", 0},
        {R"({"user": "a", "startFromBlock": 1.5})", "a", 0},
        {R"({"user": "a", "startFromBlock": 1e3})", "a", 0},
        {R"({"user": "a", "startFromBlock": 9223372036854775808})", "a", 0},
        {R"({"startFromBlock": 7, "user": 5})", "", 7},
        {R"({"user": "a", "startFromBlock": -9223372036854775808})", "a", std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.text);
        EXPECT_EQ(d.config.User, c.user) << c.text;
        EXPECT_EQ(d.config.StartFromBlock, c.startFrom) << c.text;
    }
    // Numbers are not turned into text: the port stays empty and the error is set, yet the host
    // after it is read.
    Decoded port = decode(R"({"port": 18332, "host": "h"})");
    EXPECT_FALSE(port.error.ok());
    EXPECT_EQ(port.config.Port, "");
    EXPECT_EQ(port.config.Host, "h");
}

TEST(DecodeConfig, ListElementsOfTheWrongTypeStayEmptyInPlace) {
    // A refused or null element keeps its place as an empty string, so four elements give four
    // entries and "b" stays at index 3. A value that is no array at all leaves its list empty.
    Decoded d = decode(R"({"server": {"allowedIPs": ["a", 3, null, "b"], "blockedIPs": "x"}})");
    EXPECT_FALSE(d.error.ok());
    EXPECT_EQ(d.config.Server.AllowedIPs, (std::vector<std::string>{"a", "", "", "b"}));
    EXPECT_TRUE(d.config.Server.BlockedIPs.empty());
}

TEST(DecodeConfig, NullLeavesAFieldAsItIs) {
    Config c;
    // The field needs a value other than its default, or a null that cleared it would look the
    // same as one that was skipped.
    c.User = "kept";
    EXPECT_TRUE(decodeConfig(R"({"user": null, "server": null})", c).ok());
    EXPECT_EQ(c.User, "kept");
}

TEST(DecodeConfig, AnythingButOneWellFormedTextStoresNothing) {
    // Arrays opened 5,000 times and never closed: malformed, however deep a reader is willing to
    // go.
    const std::string deep(5000, '[');
    // Several of these texts hold a complete "user" before the fault: the cut at 120 falls inside
    // the "startFromBlock" key, and "{}" follows a whole valid text. The settings can therefore be
    // stored only once the entire text has proved well formed. The binary case passes its length,
    // 10, because its first byte is zero and would otherwise end the string.
    const std::string cases[] = {
        "",
        std::string(kFull).substr(0, 120),     // cut off
        std::string(kFull) + "{}",              // two texts
        "{\"user\": \"a\",}",                   // trailing comma
        std::string("\x00\xff\xfe binary", 10), // not text at all
        deep,
    };
    for (const std::string& text : cases) {
        Decoded d = decode(text);
        // Cutting the text to 40 characters keeps the 5,000 brackets out of a failure message.
        EXPECT_FALSE(d.error.ok()) << text.substr(0, 40);
        EXPECT_EQ(d.config.User, "");
        EXPECT_EQ(d.config.Mongodb.IP, "");
        EXPECT_EQ(d.config.Mongodb.Database, "");
    }
}

TEST(DecodeConfig, MaxTreeEdgesIsOptional) {
    struct Case {
        const char* text;
        std::int64_t maxTreeEdges;
        bool ok;
    };
    // A wrong type and a negative number end differently: "5" and 2.5 keep the default limit,
    // while -3 sets 0, which is no limit, and reports an error as well.
    const Case cases[] = {
        {R"({"user": "a"})", kDefaultMaxTreeEdges, true},  // absent: a bound on one answer's memory
        {R"({"maxTreeEdges": 0})", 0, true},               // 0: no limit
        {R"({"maxTreeEdges": 50000})", 50000, true},
        {R"({"MaxTreeEdges": 7})", 7, true},
        {R"({"maxTreeEdges": null})", kDefaultMaxTreeEdges, true},
        {R"({"maxTreeEdges": "5"})", kDefaultMaxTreeEdges, false},
        {R"({"maxTreeEdges": 2.5})", kDefaultMaxTreeEdges, false},
        {R"({"maxTreeEdges": -3})", 0, false},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.text);
        EXPECT_EQ(d.config.MaxTreeEdges, c.maxTreeEdges) << c.text;
        EXPECT_EQ(d.error.ok(), c.ok) << c.text << ": " << d.error.text;
    }
    EXPECT_EQ(decode(R"({"maxTreeEdges": -3})").error.text, "config.json: maxTreeEdges -3 is negative: trees have no limit");
}

TEST(DecodeConfig, WalkModeAndTheFastWalkKeys) {
    Decoded d = decode(R"({"walkMode": "fast", "FastWalk": {"cacheMiB": 64, "batchTransactions": 500,
        "fetchBlocks": 4, "nodeConnections": 2, "retrySeconds": 30, "verbosity": 3, "other": 1}})");
    EXPECT_TRUE(d.error.ok()) << d.error.text;
    EXPECT_EQ(d.config.WalkMode, "fast");
    EXPECT_EQ(d.config.FastWalk.CacheMiB, 64);
    EXPECT_EQ(d.config.FastWalk.BatchTransactions, 500);
    EXPECT_EQ(d.config.FastWalk.FetchBlocks, 4);
    EXPECT_EQ(d.config.FastWalk.NodeConnections, 2);
    EXPECT_EQ(d.config.FastWalk.RetrySeconds, 30);
    EXPECT_EQ(d.config.FastWalk.Verbosity, 3);

    // Inside a group, too, a wrong type costs only its own key: verbosity is read after the
    // refused cacheMiB.
    Decoded wrong = decode(R"({"walkMode": 1, "fastWalk": {"cacheMiB": "64", "verbosity": 2}})");
    EXPECT_FALSE(wrong.error.ok());
    EXPECT_EQ(wrong.config.WalkMode, "");
    EXPECT_EQ(wrong.config.FastWalk.CacheMiB, 0);  // 0: the default
    EXPECT_EQ(wrong.config.FastWalk.Verbosity, 2);

    // Absent keys leave "" and 0 here, unlike maxTreeEdges, whose default is already in the
    // Config.
    Decoded absent = decode(R"({"user": "u"})");
    EXPECT_EQ(absent.config.WalkMode, "");
    EXPECT_EQ(absent.config.FastWalk.RetrySeconds, 0);
}
