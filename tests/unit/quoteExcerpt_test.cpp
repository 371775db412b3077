// Unreadable node replies in the run log: whole when short, else an excerpt and the length.
#include <string>

#include <gtest/gtest.h>

#include "chain/nodeClient.hpp"

using namespace chainflow;

namespace {

struct ExcerptCase {
    const char* name;
    std::string body;
    // Counts bytes of the body before escaping, so the quoted text may be longer than this.
    std::size_t max;
    std::string quoted;
};

const std::string kEuro = "\xE2\x82\xAC";  // three bytes

// Of "ab" and the three-byte sign, a cut at 4 would keep two bytes of the sign, so it moves back
// to 2. After a single "a" the sign ends exactly at 4 and stays. Eight bytes of \x80 cut at 4 go
// back three and leave one.
const ExcerptCase kCases[] = {
    {"empty", "", 4, "\"\""},
    {"short", "<html>", 8, "\"<html>\""},
    {"just fits", "abcd", 4, "\"abcd\""},
    {"one over", "abcde", 4, "\"abcd\" ... (5 bytes)"},
    {"escaped as a whole body is", "a\nb\"c\x01zzzz", 6, "\"a\\nb\\\"c\\x01\" ... (10 bytes)"},
    {"a character is not split", "ab" + kEuro + "cd", 4, "\"ab\" ... (7 bytes)"},
    {"a character that ends at the cut stays", "a" + kEuro + "cd", 4, "\"a" + kEuro + "\" ... (6 bytes)"},
    {"four-byte character cut after its first byte", "abc\xF0\x9F\x98\x80", 4, "\"abc\" ... (7 bytes)"},
    {"invalid bytes stay bytes", std::string(8, '\xff'), 4, "\"\\xff\\xff\\xff\\xff\" ... (8 bytes)"},
    {"continuation bytes alone: cut back three at most", std::string(8, '\x80'), 4, "\"\\x80\" ... (8 bytes)"},
};

TEST(QuoteExcerpt, WholeWhenShortElseCutWithTheLength) {
    for (const ExcerptCase& c : kCases) EXPECT_EQ(quoteExcerpt(c.body, c.max), c.quoted) << c.name;
}

TEST(QuoteExcerpt, ALargeReplyGivesAShortText) {
    const std::string body = "<html>" + std::string(200 * 1024, 'x');
    const std::string quoted = quoteExcerpt(body);
    EXPECT_LT(quoted.size(), 2 * kReplyExcerptBytes);
    EXPECT_TRUE(quoted.starts_with("\"<html>xxx"));
    // The length given is that of the whole body: 6 bytes of "<html>" and 200 * 1024 = 204800
    // letters make 204806.
    EXPECT_TRUE(quoted.ends_with("\" ... (204806 bytes)")) << quoted;
    // Even escaped throughout, it stays within a few hundred bytes per hundred quoted.
    EXPECT_LE(quoteExcerpt(std::string(200 * 1024, '\x01')).size(), 4 * kReplyExcerptBytes + 32);
}

}  // namespace
