/*
 * Checks readHashText, which turns up to 64 hex digits into 64 lowercase ones or refuses the text
 * with an error. A table covers padding, letter case and the refusal texts, and a separate test
 * fixes which check comes first when a text breaks two rules.
 */
#include "chain/hashText.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

// substr(n) drops n zeros, so adding n digits gives 64 again: 61 zeros and "abc" for the input
// "aBc". It has to stand before the table, whose initializers read it.
const std::string kZeros(64, '0');

struct HashCase {
    std::string_view input;
    std::string want;         // "" when refused
    std::string_view refusal;  // the error text when refused
};

// The refusal names the first bad byte only: "xyz" reports 'x'. Bytes are judged one by one, so a
// two-byte UTF-8 character is reported by its first byte, U+00C3.
const HashCase kHashCases[] = {
    {"0f0f0d6dfdb75f2ebd00afdb85e72d95c49ee50bab21708732107d4697a9c97a",
     "0f0f0d6dfdb75f2ebd00afdb85e72d95c49ee50bab21708732107d4697a9c97a", ""},
    {"0F0F0D6DFDB75F2EBD00AFDB85E72D95C49EE50BAB21708732107D4697A9C97A",
     "0f0f0d6dfdb75f2ebd00afdb85e72d95c49ee50bab21708732107d4697a9c97a", ""},
    {"", kZeros, ""},                                   // the zero hash
    {"1", kZeros.substr(1) + "1", ""},                  // odd count
    {"aBc", kZeros.substr(3) + "abc", ""},              // odd count, mixed case
    {"ff00", kZeros.substr(4) + "ff00", ""},            // short: leading zeros
    {std::string_view("0f0f0d6dfdb75f2ebd00afdb85e72d95c49ee50bab21708732107d4697a9c97a0"), "",
     "max hash string length is 64 bytes"},
    {"xyz", "", "encoding/hex: invalid byte: U+0078 'x'"},
    {"00g0", "", "encoding/hex: invalid byte: U+0067 'g'"},
    {"0 ", "", "encoding/hex: invalid byte: U+0020 ' '"},
    {std::string_view("0\x01", 2), "", "encoding/hex: invalid byte: U+0001"},
    {"0x12", "", "encoding/hex: invalid byte: U+0078 'x'"},
    {"\xc3\xa9", "", "encoding/hex: invalid byte: U+00C3"},
};

class HashTextCase : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashTextCase, ReadsAs64LowercaseDigitsOrRefuses) {
    const HashCase& c = GetParam();
    const Result<std::string> h = readHashText(c.input);
    // This is checked for refused inputs too: an error must come with an empty value.
    EXPECT_EQ(h.value, c.want) << c.input;
    if (c.refusal.empty()) {
        EXPECT_TRUE(h.error.ok()) << h.error.text;
    } else {
        EXPECT_EQ(h.error.kind, ErrorKind::BadInput);
        EXPECT_EQ(h.error.text, c.refusal);
    }
}
INSTANTIATE_TEST_SUITE_P(Texts, HashTextCase, ::testing::ValuesIn(kHashCases));

TEST(HashText, LengthIsCheckedBeforeDigits) {
    // 65 times 'z' is both too long and not hex; the length error shows that no digit was looked
    // at first.
    const Result<std::string> h = readHashText(std::string(65, 'z'));
    EXPECT_EQ(h.error.text, "max hash string length is 64 bytes");
}

}  // namespace
