/*
 * Checks the writing and reading of HTTP dates and the choice of a content type from a file name.
 * Dates are written in one form but read in three, and text in none of them gives no value.
 */
#include "http/httpDate.hpp"

#include <gtest/gtest.h>

#include "http/mimeTypes.hpp"

using namespace chainflow;

namespace {

TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

struct ParseCase {
    const char* text;
    std::optional<std::time_t> time;
};

// The first three rows give the same moment in the three forms. The asctime form pads a one-digit
// day with a blank, so day 6 has two blanks before it and day 16 one. That fourth row keeps "Sun"
// ten days later, so the weekday is not checked against the date.
const ParseCase kParseCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},
    {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
    {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
    {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"", std::nullopt},
    {"yesterday", std::nullopt},
};

class ParseHttpDate : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpDate, ThreeForms) { EXPECT_EQ(parseHttpDate(GetParam().text), GetParam().time) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(HttpDate, ParseHttpDate, ::testing::ValuesIn(kParseCases));

TEST(HttpDate, RoundTrips) {
    // The last value is above 2147483647, so it also needs a time_t wider than 32 bits.
    for (std::time_t t : {std::time_t{0}, std::time_t{951782400}, std::time_t{1231006505}, std::time_t{4102444799}})
        EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
}

TEST(MimeTypes, ByExtensionInAnyCase) {
    EXPECT_EQ(typeByExtension("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(typeByExtension("js/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(typeByExtension("style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(typeByExtension("favicon.svg"), "image/svg+xml");
    EXPECT_EQ(typeByExtension("a.woff2"), "font/woff2");
    EXPECT_EQ(typeByExtension("data.unknown"), "");
    EXPECT_EQ(typeByExtension("noext"), "");
    // The dot belongs to the directory, so this name has no extension.
    EXPECT_EQ(typeByExtension("dir.d/noext"), "");
}

}  // namespace
