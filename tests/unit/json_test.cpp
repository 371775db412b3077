/*
 * Checks the JSON text of the API: numbers, strings, times, and whole models. The small formatters
 * are tested alone first, then JsonWriter through direct calls and through jsonBody, which writes
 * a complete value and ends it with a line end. Times are written in the local zone, so tests that
 * contain one fix TZ for their duration.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

using namespace chainflow;

namespace {

struct NumberCase {
    double value;
    const char* text;
};

// Each number takes the fewest digits that still read back as the same double: 0.1 + 0.2 needs 17
// of them, while 12.5 needs three. The sign of minus zero is lost.
const NumberCase kNumberCases[] = {
    {0.0, "0"},
    {-0.0, "0"},
    {0.5, "0.5"},
    {-1.5, "-1.5"},
    {123, "123"},
    {1e-8, "1e-8"},
    {5e-7, "5e-7"},
    {1e-7, "1e-7"},
    {0.000001, "0.000001"},   // 1e-6: the smallest in decimal notation
    {0.0000015, "0.0000015"},
    {1.5e-7, "1.5e-7"},
    {1e20, "100000000000000000000"},
    {1e21, "1e+21"},          // from 1e21 on: exponent form
    {999999999999999900000.0, "999999999999999900000"},
    {1.2345e21, "1.2345e+21"},
    {0.1 + 0.2, "0.30000000000000004"},
    {12.5, "12.5"},
    {1234.5678, "1234.5678"},
    {50, "50"},
    {0.00000001, "1e-8"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {5e-324, "5e-324"},
    {-2e-7, "-2e-7"},
};

class EcmaNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(EcmaNumber, ShortestEcmaScriptText) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(ecmaNumber(c.value), c.text);
    // The text reads back as the same double.
    if (c.value != 0) {
        // Exact equality is meant here; a text one digit too short would read back as a
        // neighbouring double.
        EXPECT_EQ(std::strtod(ecmaNumber(c.value).c_str(), nullptr), c.value);
    }
}
INSTANTIATE_TEST_SUITE_P(Json, EcmaNumber, ::testing::ValuesIn(kNumberCases));

struct EscapeCase {
    std::string input;
    const char* json;
};

const EscapeCase kEscapeCases[] = {
    {"plain", R"("plain")"},
    {"", R"("")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\n\r\t", R"("\n\r\t")"},
    {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
    {std::string("a\0b", 3), R"("a\u0000b")"},
    {"<script>&", R"("\u003cscript\u003e\u0026")"},
    {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // valid UTF-8 stays
    {"\x7f/", "\"\x7f/\""},
    {"a\xFF" "b", R"("a\ufffdb")"},
    {"\xC0\xAF", R"("\ufffd\ufffd")"},           // overlong
    {"\xE2\x82", R"("\ufffd\ufffd")"},           // cut short
    {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}, // a surrogate
    {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    {"\x80", R"("\ufffd")"},
};

class JsonString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, Escapes) {
    std::string out;
    appendJsonString(out, GetParam().input);
    EXPECT_EQ(out, GetParam().json);
}
INSTANTIATE_TEST_SUITE_P(Json, JsonString, ::testing::ValuesIn(kEscapeCases));

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        // The value is copied before setenv runs, since the pointer from getenv may not outlive a
        // change of the variable.
        if (old) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restoring in the destructor covers early exits and lets one test use several zones, one per
    // block.
    ~ZoneScope() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // No value means that TZ was not set, which is kept apart from a TZ set to an empty text.
    std::optional<std::string> old_;
};

// The cast brings the sum to the tick of TimePoint; without it a clock coarser than nanoseconds
// would not compile.
TimePoint at(std::int64_t seconds, std::int64_t nanos = 0) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

// The fraction loses its trailing zeros and disappears when it is zero: 500'000'000 ns gives ".5".
// One second before the epoch must step back into 1969.
TEST(Rfc3339, UtcWritesZ) {
    ZoneScope zone("UTC");
    EXPECT_EQ(rfc3339(at(1231006505)), "2009-01-03T18:15:05Z");
    EXPECT_EQ(rfc3339(at(1231006505, 500'000'000)), "2009-01-03T18:15:05.5Z");
    EXPECT_EQ(rfc3339(at(1231006505, 123'456'789)), "2009-01-03T18:15:05.123456789Z");
    EXPECT_EQ(rfc3339(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(at(-1)), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, OtherZoneWritesOffset) {
    {
        ZoneScope zone("XYZ-1");  // POSIX form: one hour east of UTC
        EXPECT_EQ(rfc3339(at(1231006505)), "2009-01-03T19:15:05+01:00");
        EXPECT_EQ(rfc3339(at(1231006505, 250'000'000)), "2009-01-03T19:15:05.25+01:00");
    }
    {
        // POSIX zone texts count westward as positive, so the sign is the reverse of the one
        // written: 18:15:05 UTC less 5:30 is 12:45:05, with "-05:30" after it.
        ZoneScope zone("ABC+5:30");  // five and a half hours west
        EXPECT_EQ(rfc3339(at(1231006505)), "2009-01-03T12:45:05-05:30");
    }
}

TEST(JsonWriter, MembersInFieldOrderWithJsonNames) {
    // "datef" comes from DateT and is written in the local zone, so the expected "Z" holds only
    // under UTC.
    ZoneScope zone("UTC");
    TxModel tx;
    tx.Hex = "01";
    tx.Txid = "t1";
    tx.Hash = "h1";
    tx.From = "a";
    tx.To = "b";
    tx.Amount = 0.5;
    tx.BlockHash = "bh";
    tx.BlockHeight = "170";
    tx.Time = 1231006505;
    tx.DateT = at(1231006505);
    tx.Date = {18, 3, 1, 2009};
    EXPECT_EQ(jsonBody(tx),
              R"({"hex":"01","txid":"t1","hash":"h1","from":"a","to":"b","amount":0.5,"blockhash":"bh",)"
              R"("blockheight":"170","time":1231006505,"datef":"2009-01-03T18:15:05Z",)"
              R"("Date":{"hour":18,"day":3,"month":1,"year":2009}})"
              "\n");
}

TEST(JsonWriter, AbsentListIsNullEmptyListIsEmptyArray) {
    NetworkModel network;
    // emplace makes the list present but empty, which gives []. Nodes is left absent and gives
    // null.
    network.Edges.emplace();
    EXPECT_EQ(jsonBody(network), "{\"nodes\":null,\"edges\":[]}\n");
    EXPECT_EQ(jsonBody(std::vector<AddressModel>{}), "[]\n");
}

TEST(JsonWriter, ArraysOfRecordsAndScalars) {
    std::vector<AddressModel> addresses = {{"a1", 0, false}, {"a2", 1.5, true}};
    EXPECT_EQ(jsonBody(addresses),
              R"([{"hash":"a1","amount":0,"inbittrex":false},{"hash":"a2","amount":1.5,"inbittrex":true}])"
              "\n");
    HourAnalysisModel hours;
    append(hours.Labels, std::string("00"));
    append(hours.Labels, std::string("01"));
    append(hours.Data, WordInt{3});
    append(hours.Data, WordInt{0});
    EXPECT_EQ(jsonBody(hours), "{\"labels\":[\"00\",\"01\"],\"data\":[3,0]}\n");
}

// The largest values are above 2^53, so they would lose digits if they went through a double. The
// last one does not fit a signed 64-bit integer either and has its own method.
TEST(JsonWriter, IntegersInDecimal) {
    JsonWriter w;
    w.beginArray();
    w.integer(0);
    w.integer(-42);
    w.integer(std::numeric_limits<std::int64_t>::max());
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
    w.endArray();
    EXPECT_TRUE(w.error().ok());
    EXPECT_EQ(w.text(), "[0,-42,9223372036854775807,-9223372036854775808,18446744073709551615]");
}

// Commas have to follow empty containers and null just as they follow other values, and none may
// come between a key and its value.
TEST(JsonWriter, NestedContainersSeparateCorrectly) {
    JsonWriter w;
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.beginArray();
    w.endArray();
    w.beginObject();
    w.endObject();
    w.null();
    w.endArray();
    w.key("b");
    w.boolean(true);
    w.endObject();
    EXPECT_EQ(w.text(), R"({"a":[[],{},null],"b":true})");
}

TEST(JsonWriter, NonFiniteDoubleIsAnErrorAndTheBodyALineEnd) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonWriter w;
        w.number(bad);
        EXPECT_FALSE(w.error().ok());
        EXPECT_FALSE(w.error().text.empty());

        std::vector<EdgeModel> edges(2);
        // Only the second edge is bad, so the text of the first must be dropped too: the body is
        // the line end alone, not half an array.
        edges[1].Label = bad;
        EXPECT_EQ(jsonBody(edges), "\n");
    }
}

}  // namespace
