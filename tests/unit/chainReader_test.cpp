// The fast walk reader's link rule: a block fetched ahead by height is taken
// only when the next-block link before it names it.
#include "chain/chainReader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testName.hpp"

using namespace chainflow;

namespace {

// Its leading zeros and its letters both matter: the table drops the first and changes the case of
// the second.
const std::string kHash = "00000000000000000007a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";

struct LinkCase {
    const char* name;
    std::string link;
    std::string fetched;
    bool names;
};

// Length is judged strictly: "0" + kHash has the same value as a number, yet names nothing. The
// other block differs only in its first digit, so comparing the endings alone would take it.
const LinkCase kLinkCases[] = {
    {"the same text", kHash, kHash, true},
    {"the link in capitals", "00000000000000000007A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F6", kHash, true},
    {"the link without its leading zeros", "7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6", kHash, true},
    {"another block at that height", kHash, "10000000000000000007a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6", false},
    {"a link one digit too long", "0" + kHash, kHash, false},
    {"a link that is no hash text", "00000000000000000007a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5fg", kHash, false},
    {"the fetched hash is compared as the node wrote it", kHash,
     "00000000000000000007A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F6", false},
};

class LinkRule : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRule, TakesOnlyTheBlockTheLinkNames) {
    const LinkCase& c = GetParam();
    // The order of the arguments matters: the link may be in capitals or shortened, but the
    // fetched hash is not converted.
    EXPECT_EQ(linkNames(c.link, c.fetched), c.names) << c.name;
}
// gtest allows only letters, digits and underscores in these names, so the sentences pass through
// testName().
INSTANTIATE_TEST_SUITE_P(ChainReader, LinkRule, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return testName(info.param.name); });

}  // namespace
