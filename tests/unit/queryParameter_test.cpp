// Query parameters: found by name, percent-decoded before they are read.
#include "api/queryParameter.hpp"

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

TEST(FirstParameter, DecodedNamesAndValues) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"steps=4", "steps", "4"},
        {"steps=%31", "steps", "1"},           // an escaped digit is the digit
        {"%73teps=2", "steps", "2"},           // the name too
        {"a=1&steps=3&steps=9", "steps", "3"}, // the first one
        {"steps", "steps", ""},
        {"steps=", "steps", ""},
        {"order=ti%6De", "order", "time"},
        {"q=a+b%2Bc", "q", "a b+c"},
        {"steps=%3&steps=5", "steps", "5"},    // a broken escape: that pair is skipped
        {"steps=%zz", "steps", std::nullopt},
        {"steps=1%", "steps", std::nullopt},
        {"stepsx=1", "steps", std::nullopt},
        {"", "steps", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(firstParameter(c.query, c.name), c.value) << c.query;
}

TEST(DigitsValue, DigitsOnly) {
    EXPECT_EQ(digitsValue("12", 100), 12u);
    EXPECT_EQ(digitsValue("99999999999999999999999", 100), 100u);
    EXPECT_EQ(digitsValue("", 100), std::nullopt);
    EXPECT_EQ(digitsValue("1 ", 100), std::nullopt);
    EXPECT_EQ(digitsValue("-1", 100), std::nullopt);
}

}  // namespace
