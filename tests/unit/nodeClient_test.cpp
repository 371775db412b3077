/*
 * Pins down two text helpers for messages: amounts in whole units shown as coins, and texts quoted
 * with their unprintable bytes escaped.
 */
#include "chain/nodeClient.hpp"

#include <gtest/gtest.h>

using namespace chainflow;

TEST(AmountText, CoinsInPlainDecimal) {
    struct Case {
        std::int64_t units;
        const char* text;
    };
    // One coin is 100000000 units. Trailing zeros are dropped, so 5000012840 gives 50.0001284, and
    // a whole amount has no decimal point.
    const Case cases[] = {
        {150000000, "1.5 BTC"},     {0, "0 BTC"},           {1, "0.00000001 BTC"},
        {-250000000, "-2.5 BTC"},   {2100000000000000, "21000000 BTC"},
        {5000012840, "50.0001284 BTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(amountText(c.units), c.text);
}

TEST(QuoteText, EscapesLikeAQuotedString) {
    EXPECT_EQ(quoteText(""), "\"\"");
    EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoteText("line\nnext\ttab\r"), "\"line\\nnext\\ttab\\r\"");
    EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    // A valid UTF-8 sequence stays as it is; escaping starts with bytes that cannot be part of
    // one.
    EXPECT_EQ(quoteText("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(quoteText("\xff"), "\"\\xff\"");
    // Bytes that never lead a sequence are escaped even before continuation bytes.
    EXPECT_EQ(quoteText("\xff\x82\xac"), "\"\\xff\\x82\\xac\"");
    EXPECT_EQ(quoteText("\xf5\x80\x80\x80"), "\"\\xf5\\x80\\x80\\x80\"");
}
