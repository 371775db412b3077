/*
 * Checks how header names are brought to canonical form, which settings the API uses for
 * cross-origin requests, and how the wrapper built from those settings answers. Each row of the
 * wrapper's table becomes a request sent through corsWrapper around a small inner handler that
 * records whether it was reached. A request without an origin passes through unchanged, a simple
 * one passes through with its origin echoed, and a preflight is answered by the wrapper itself.
 * The expected answers rest on the settings that the CorsConfig test pins down, so a change to
 * those settings changes the table too.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

#include "httpTestRequest.hpp"
#include "api/apiServer.hpp"

using namespace chainflow;

namespace {

struct KeyCase {
    const char* name;
    const char* canonical;
};

// The first letter and each letter after a hyphen become upper case, the others lower case. A
// digit takes the place of that first letter, so the a of "x-1a-b2" stays small. A name with a
// space or a non-ASCII byte comes back unchanged.
const KeyCase kKeyCases[] = {
    {"x-requested-with", "X-Requested-With"},
    {"X-REQUESTED-WITH", "X-Requested-With"},
    {"content-type", "Content-Type"},
    {"accept", "Accept"},
    {"ACCESS-CONTROL-ALLOW-ORIGIN", "Access-Control-Allow-Origin"},
    {"x-1a-b2", "X-1a-B2"},
    {"-x", "-X"},
    {"a--b", "A--B"},
    {"", ""},
    {"bad header", "bad header"},  // not a token: left as it is
    {"caf\xC3\xA9", "caf\xC3\xA9"},
};

class CanonicalKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CanonicalKey, Form) { EXPECT_EQ(canonicalHeaderKey(GetParam().name), GetParam().canonical); }
INSTANTIATE_TEST_SUITE_P(Cors, CanonicalKey, ::testing::ValuesIn(kKeyCases));

TEST(CorsConfig, ApiSettings) {
    const CorsConfig cors = apiCorsConfig();
    EXPECT_EQ(cors.allowedOrigins, (std::vector<std::string>{"*"}));
    EXPECT_EQ(cors.allowedHeaders, (std::vector<std::string>{"Accept", "Accept-Language", "Content-Language", "Origin",
                                                             "X-Requested-With", "Access-Control-Allow-Origin"}));
    EXPECT_EQ(cors.allowedMethods, (std::vector<std::string>{"GET", "HEAD", "POST", "PUT", "OPTIONS"}));
}

struct CorsCase {
    const char* method;
    // Copying a case copies only the view of this list, not its pairs. The pairs live as long as
    // kCorsCases, which has static storage, so the copies that ValuesIn makes stay valid.
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers;
    bool reachesNext;
    unsigned status;
    const char* allowOrigin;   // "" when absent
    const char* allowHeaders;  // "" when absent
    const char* allowMethods;  // "" when absent
};

// In a preflight a missing method gives 400, one not allowed 405 and a header not allowed 403.
// Methods match by exact case, so "get" is refused. GET, HEAD and POST are accepted without being
// named in the answer, PUT and OPTIONS are named. In the long header list the blanks and the empty
// item are dropped, and Origin and Accept-Language are accepted but not listed, which leaves two
// names. One refused header, such as content-type, refuses the whole request.
const CorsCase kCorsCases[] = {
    // no origin: untouched, OPTIONS too
    {"GET", {}, true, 200, "", "", ""},
    {"OPTIONS", {}, true, 200, "", "", ""},
    {"OPTIONS", {{"Origin", ""}, {"Access-Control-Request-Method", "PUT"}}, true, 200, "", "", ""},
    // simple requests: origin echoed as sent
    {"GET", {{"Origin", "http://a.example"}}, true, 200, "http://a.example", "", ""},
    {"POST", {{"Origin", "null"}}, true, 200, "null", "", ""},
    {"DELETE", {{"Origin", "HTTP://X:1"}}, true, 200, "HTTP://X:1", "", ""},
    // preflights
    {"OPTIONS", {{"Origin", "http://a"}}, false, 400, "", "", ""},
    {"OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "DELETE"}}, false, 405, "", "", ""},
    {"OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "get"}}, false, 405, "", "", ""},
    {"OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", ""}}, false, 405, "", "", ""},
    {"OPTIONS",
     {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "x-requested-with"}},
     false, 200, "http://a", "X-Requested-With", "PUT"},
    {"OPTIONS",
     {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "Accept"}},
     false, 200, "http://a", "", ""},
    {"OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "POST"}}, false, 200, "http://a", "", ""},
    {"OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "OPTIONS"}}, false, 200, "http://a", "",
     "OPTIONS"},
    {"OPTIONS",
     {{"Origin", "http://a"},
      {"Access-Control-Request-Method", "HEAD"},
      {"Access-Control-Request-Headers", " access-control-allow-origin , ,origin,X-REQUESTED-WITH,accept-language"}},
     false, 200, "http://a", "Access-Control-Allow-Origin,X-Requested-With", ""},
    {"OPTIONS",
     {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "x-requested-with, content-type"}},
     false, 403, "", "", ""},
    {"OPTIONS",
     {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "Authorization"}},
     false, 403, "", "", ""},
};

class CorsWrapper : public ::testing::TestWithParam<CorsCase> {};

TEST_P(CorsWrapper, Answers) {
    const CorsCase& c = GetParam();
    bool reached = false;
    // The inner handler sets no status, so the 200 of the rows that reach it is the response's
    // default.
    ServeFn wrapped = corsWrapper(apiCorsConfig(), [&](Response& w, Request&) {
        reached = true;
        w.write("next");
    });
    Request r = makeRequest(c.method, "/lasttx", c.headers);
    Response w;
    wrapped(w, r);
    EXPECT_EQ(reached, c.reachesNext);
    EXPECT_EQ(static_cast<unsigned>(w.status()), c.status);
    EXPECT_EQ(headerValue(w, "Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(headerValue(w, "Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(headerValue(w, "Access-Control-Allow-Methods"), c.allowMethods);
    // An answer made by the wrapper has no body, whether it grants or refuses.
    if (!c.reachesNext) {
        EXPECT_EQ(bodyText(w), "");
    }
    // These are expected in no row, neither on requests passed on nor on preflights.
    for (const char* never : {"Vary", "Access-Control-Max-Age", "Access-Control-Expose-Headers",
                              "Access-Control-Allow-Credentials"})
        EXPECT_FALSE(hasHeader(w, never)) << never;
}
INSTANTIATE_TEST_SUITE_P(Cors, CorsWrapper, ::testing::ValuesIn(kCorsCases));

}  // namespace
