/*
 * Checks how paths are matched to route patterns and what a Router answers with the result.
 * parsePattern turns a pattern into the form that matchPattern compares with a path, and the first
 * table tests that pair alone. The second table sends requests through a Router built by
 * namingRouter(), whose handlers write their own name, so the body tells which route ran. Each of
 * its rows runs twice, once served directly and once after matchOnto(), and both runs must give
 * the same answer.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "httpTestRequest.hpp"

using namespace chainflow;

namespace {

// A path that is off by one trailing slash still counts as matched, with slashDiffers set; in the
// serving table such a request gets a redirect, not the handler's answer.
struct PatternCase {
    const char* pattern;
    const char* path;
    bool matched;
    bool slashDiffers;
    const char* address;  // the {address} variable
};

// Only one trailing slash is forgiven, so "/lasttx//" fails. A variable takes exactly one
// non-empty segment: "/address/network/" has none and "a/b" has two. Matching does no
// percent-decoding of its own, as "a b.%" comes back unchanged.
const PatternCase kPatternCases[] = {
    {"/", "/", true, false, ""},
    {"/", "/x", false, false, ""},
    {"/lasttx", "/lasttx", true, false, ""},
    {"/lasttx", "/lasttx/", true, true, ""},
    {"/lasttx", "/LastTx", false, false, ""},
    {"/lasttx", "/lasttxx", false, false, ""},
    {"/lasttx", "/lasttx//", false, false, ""},
    {"/lasttx/", "/lasttx", true, true, ""},
    {"/lasttx/", "/lasttx/", true, false, ""},
    {"/address/network/{address}", "/address/network/1BvBM", true, false, "1BvBM"},
    {"/address/network/{address}", "/address/network/1BvBM/", true, true, "1BvBM"},
    {"/address/network/{address}", "/address/network/", false, false, ""},
    {"/address/network/{address}", "/address/network", false, false, ""},
    {"/address/network/{address}", "/address/network/a/b", false, false, ""},
    {"/address/network/{address}", "/address/sankey/a", false, false, ""},
    {"/address/network/{address}", "/address/network/a b.%", true, false, "a b.%"},
    {"/a/{address}/b", "/a/x/b", true, false, "x"},
    {"/a/{address}/b", "/a//b", false, false, ""},
};

class PatternMatching : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternMatching, MatchesWithOptionalTrailingSlash) {
    const PatternCase& c = GetParam();
    RoutePattern pattern;
    // Matching makes sense only on a parsed pattern, so a parse failure ends the case here.
    ASSERT_TRUE(parsePattern(c.pattern, pattern).ok());
    const PatternMatch m = matchPattern(pattern, c.path);
    EXPECT_EQ(m.matched, c.matched) << c.pattern << " " << c.path;
    EXPECT_EQ(m.slashDiffers, c.slashDiffers) << c.pattern << " " << c.path;
    // Stays empty when no variable has this name, which is what the table's "" expects both for a
    // failed match and for a pattern without variables.
    std::string address;
    for (const auto& [name, value] : m.vars)
        if (name == "address") address = value;
    EXPECT_EQ(address, c.address);
}
INSTANTIATE_TEST_SUITE_P(Router, PatternMatching, ::testing::ValuesIn(kPatternCases));

TEST(ParsePattern, RefusesMalformedPatterns) {
    // In turn: empty, no leading slash, a brace left open, an empty name, text after the closing
    // brace, and a name whose brace is never closed.
    for (const char* bad : {"", "nolead", "/a/{", "/a/{}", "/a/{x}y", "/a/{x"}) {
        RoutePattern pattern;
        EXPECT_FALSE(parsePattern(bad, pattern).ok()) << bad;
    }
}

// A router whose handlers write their name and variable.
Router namingRouter() {
    Router router;
    const auto named = [](std::string name) {
        // The inner lambda holds its own copy of the name, since the parameter is gone by the time
        // the router calls the handler. Routes without the variable write nothing after the colon.
        return [name](Response& w, const Request& r) { w.write(name + ":" + std::string(r.var("address"))); };
    };
    // The order matters to other tests: the two routes for "/x" show that the first one registered
    // wins, and the upper-casing test finds "Get" at index 2.
    EXPECT_TRUE(router.handle("get", "/x", "first", named("first")).ok());
    EXPECT_TRUE(router.handle("GET", "/x", "second", named("second")).ok());
    EXPECT_TRUE(router.handle("Get", "/v/{address}", "var", named("var")).ok());
    EXPECT_TRUE(router.handle("POST", "/post", "post", named("post")).ok());
    return router;
}

TEST(Router, UpperCasesMethodsAtRegistration) {
    const Router router = namingRouter();
    // Indexes 0 and 2 were registered as "get" and "Get"; index 1 was upper case already and would
    // prove nothing.
    EXPECT_EQ(router.routes()[0].method, "GET");
    EXPECT_EQ(router.routes()[2].method, "GET");
}

struct ServeCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* location;  // for 301
    const char* body;
};

// Routes are matched on the decoded path: "/v/a%2Fb" becomes "/v/a/b", two segments for one
// variable, hence 404. A Location keeps the encoding and the query, as "/v/a%20b/" and "/x/?q=1&r"
// show. The request's method is compared as it came, so "get" finds nothing although registration
// accepts it.
const ServeCase kServeCases[] = {
    {"GET", "/x", 200, "", "first:"},  // the first match wins
    {"GET", "/v/abc", 200, "", "var:abc"},
    {"GET", "/v/a%42c", 200, "", "var:aBc"},  // variables come from the decoded path
    {"GET", "/v/a%2Fb", 404, "", "404 page not found\n"},
    {"GET", "/v/a%2F", 301, "/v/a", ""},
    {"GET", "/x/", 301, "/x", ""},
    {"GET", "/x/?q=1&r", 301, "/x?q=1&r", ""},
    {"GET", "/v/abc/", 301, "/v/abc", ""},
    {"GET", "/v/a%20b/", 301, "/v/a%20b", ""},
    {"GET", "//x", 301, "/x", ""},
    {"GET", "/a/../x?k=v", 301, "/x?k=v", ""},
    {"GET", "/%2e/x", 301, "/x", ""},
    {"GET", "/x//", 301, "/x/", ""},  // cleaning first, then the slash on the next round
    {"POST", "/x", 404, "", "404 page not found\n"},
    {"HEAD", "/x", 404, "", "404 page not found\n"},
    {"get", "/x", 404, "", "404 page not found\n"},
    {"GET", "/X", 404, "", "404 page not found\n"},
    {"GET", "/post", 404, "", "404 page not found\n"},  // never 405
    {"POST", "/post", 200, "", "post:"},
    {"POST", "/post/", 301, "/post", ""},
    {"GET", "/nowhere", 404, "", "404 page not found\n"},
};

// Both TEST_P bodies of this fixture run over the whole table through the single instantiation
// after them.
class RouterServe : public ::testing::TestWithParam<ServeCase> {};

void expectAnswer(const ServeCase& c, const Response& w) {
    EXPECT_EQ(static_cast<unsigned>(w.status()), c.status) << c.method << " " << c.target;
    // Compared for every status, so a 200 or 404 that carries a Location fails as well.
    EXPECT_EQ(headerValue(w, "Location"), c.location) << c.target;
    EXPECT_EQ(bodyText(w), c.body) << c.target;
    if (c.status == 404) {
        EXPECT_EQ(headerValue(w, "Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_P(RouterServe, Answers) {
    const ServeCase& c = GetParam();
    // Built once and shared by all rows; serving works on a const Router, so the routes stay as
    // registered.
    static const Router router = namingRouter();
    Request r = makeRequest(c.method, c.target);
    Response w;
    router.serve(w, r);
    expectAnswer(c, w);
}

// A request matched ahead (to pick its lane) is answered as one that was not,
// and the route found is the one match() names.
TEST_P(RouterServe, AnswersTheSameWhenMatchedAhead) {
    const ServeCase& c = GetParam();
    static const Router router = namingRouter();
    Request r = makeRequest(c.method, c.target);
    const Router::Route* found = router.matchOnto(r);
    EXPECT_EQ(found, router.match(r)) << c.target;
    // A path that would be redirected yields no route: "/x/" differs from "/x" only by its slash,
    // yet the result is null.
    EXPECT_EQ(found != nullptr, c.status == 200) << c.target;
    Response w;
    router.serve(w, r);
    expectAnswer(c, w);
}
INSTANTIATE_TEST_SUITE_P(Router, RouterServe, ::testing::ValuesIn(kServeCases));

// What one router found is no shortcut for another: the other matches afresh.
TEST(Router, AMatchOfAnotherRouterIsNotTaken) {
    const Router first = namingRouter();
    Router other;
    ASSERT_TRUE(other.handle("GET", "/v/{address}", "other", [](Response& w, const Request& r) {
        w.write("other:" + std::string(r.var("address")));
    }).ok());
    // The same request goes to both routers, so it reaches `other` with the match of `first` still
    // on it.
    Request r = makeRequest("GET", "/v/abc");
    ASSERT_NE(first.matchOnto(r), nullptr);  // the third route of `first`; `other` has one
    Response w;
    other.serve(w, r);
    // The handler's name settles it: had the route of `first` been used, the body would begin with
    // "var:".
    EXPECT_EQ(bodyText(w), "other:abc");
}

}  // namespace
