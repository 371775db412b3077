/*
 * Runs tables of raw and expected texts through cleanPath and parseTarget, then checks escapePath
 * and locationFor on single examples. Decoding and cleaning are separate steps here: parseTarget
 * keeps doubled slashes and decoded dot segments, so "/%2e%2e/%2E%2E/x" comes out as "/../../x",
 * and it takes cleanPath to resolve them.
 */
#include "http/urlPath.hpp"

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

struct CleanCase {
    const char* path;
    const char* clean;
};

// Each clean path starts with '/', and ".." at the root stays at the root. A closing slash
// survives ("/a/b/../" gives "/a/"), but a closing dot segment leaves none ("/a/b/.." gives "/a").
const CleanCase kCleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"lasttx", "/lasttx"},
    {"/lasttx", "/lasttx"},
    {"/lasttx/", "/lasttx/"},
    {"//lasttx", "/lasttx"},
    {"/address//network/x", "/address/network/x"},
    {"/a///b//", "/a/b/"},
    {"/./lasttx", "/lasttx"},
    {"/a/./b/.", "/a/b"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/../..", "/"},
    {"/../../etc/passwd", "/etc/passwd"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {".", "/"},
    {"..", "/"},
    {"/...", "/..."},
    {"/a/..b/.c", "/a/..b/.c"},
};

class CleanPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPath, Canonical) { EXPECT_EQ(cleanPath(GetParam().path), GetParam().clean) << GetParam().path; }
INSTANTIATE_TEST_SUITE_P(UrlPath, CleanPath, ::testing::ValuesIn(kCleanCases));

// Feeds the expected column back in as input, so a row added to the table is checked here as well.
TEST(CleanPath, CleanIsAFixedPoint) {
    for (const CleanCase& c : kCleanCases) EXPECT_EQ(cleanPath(c.clean), c.clean);
}

struct TargetCase {
    const char* target;
    bool valid;
    const char* path;
    const char* query;
    // Tells "/lasttx?" from "/lasttx", whose query texts are both empty.
    bool hasQuery;
};

const TargetCase kTargetCases[] = {
    {"/lasttx", true, "/lasttx", "", false},
    {"/lasttx?a=1&b=%20", true, "/lasttx", "a=1&b=%20", true},
    {"/lasttx?", true, "/lasttx", "", true},
    {"/address/network/a%2Fb", true, "/address/network/a/b", "", false},
    {"/address/network/1Bv%42M", true, "/address/network/1BvBM", "", false},
    {"/%2e%2e/%2E%2E/x", true, "/../../x", "", false},
    {"/a+b", true, "/a+b", "", false},  // "+" is no blank in a path
    {"//double", true, "//double", "", false},
    {"/caf%C3%A9", true, "/caf\xC3\xA9", "", false},
    {"*", true, "*", "", false},
    {"http://example.com/x%41?q=1", true, "/xA", "q=1", true},
    {"/bad%zz", false, "", "", false},
    {"/bad%4", false, "", "", false},
    {"/bad%", false, "", "", false},
    {"", false, "", "", false},
    {"no-slash", false, "", "", false},
};

class ParseTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, SplitsAndDecodes) {
    const TargetCase& c = GetParam();
    std::optional<RequestTarget> t = parseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.valid) << c.target;
    // An invalid target has no value to look into, so the path and query of such rows are never
    // compared.
    if (!t) return;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
}
INSTANTIATE_TEST_SUITE_P(UrlPath, ParseTarget, ::testing::ValuesIn(kTargetCases));

TEST(EscapePath, KeepsPathCharactersEscapesTheRest) {
    EXPECT_EQ(escapePath("/address/network/x"), "/address/network/x");
    EXPECT_EQ(escapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
    EXPECT_EQ(escapePath("/-._~!$&'()*+,;=:@"), "/-._~!$&'()*+,;=:@");
    // Escaping goes byte by byte: the two UTF-8 bytes of one letter become two escapes.
    EXPECT_EQ(escapePath("/caf\xC3\xA9\"<>"), "/caf%C3%A9%22%3C%3E");
}

TEST(LocationFor, KeepsTheQueryAsSent) {
    // The given path replaces the target's own, while the query is copied undecoded, "%20"
    // included. Dereferencing the result directly needs a target that parses.
    EXPECT_EQ(locationFor("/lasttx", *parseTarget("/lasttx/?a=%20&b")), "/lasttx?a=%20&b");
    EXPECT_EQ(locationFor("/lasttx", *parseTarget("/lasttx/?")), "/lasttx?");
    EXPECT_EQ(locationFor("/lasttx", *parseTarget("/lasttx/")), "/lasttx");
}

}  // namespace
