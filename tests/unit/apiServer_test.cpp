/*
 * Pins the API's route table row by row and sends requests through a router built from it, without
 * a network. apiContext() supplies an empty store, makeRouter() turns the table into a Router, and
 * serve() fills a Response from which the tests read status and headers. Name, method, pattern and
 * position are all compared, so a route that is added, moved or renamed needs the same change
 * here. The request cases share one router, while the Index test calls its handler directly.
 */
#include "api/apiServer.hpp"

#include <gtest/gtest.h>

#include "httpTestRequest.hpp"
#include "memoryStore.hpp"
#include "api/serverRoutes.hpp"

using namespace chainflow;

namespace {

// Every route over an empty in-memory store.
std::shared_ptr<const ApiContext> apiContext() {
    // Each call makes a new store, so the tests that call this share no records.
    return std::make_shared<const ApiContext>(
        ApiContext{.store = std::make_shared<const ChainStore>(std::make_unique<MemoryStore>()), .clients = {}});
}

TEST(Routes, RowsInOrder) {
    // The method is compared as the table spells it, and some rows say "Get". The router test
    // below expects "GET" for those rows too, so the spelling is evened out on the way into the
    // router.
    const char* expected[][3] = {
        {"Index", "GET", "/"},
        {"AllAddresses", "Get", "/alladdresses"},
        {"GetLastAddr", "Get", "/lastaddr"},
        {"GetLastTx", "Get", "/lasttx"},
        {"AddressNetwork", "GET", "/address/network/{address}"},
        {"AddressSankey", "GET", "/address/sankey/{address}"},
        {"NetworkMap", "Get", "/map"},
        {"GetTotalHourAnalysis", "Get", "/totalhouranalysis"},
        {"GetLast24HourAnalysis", "Get", "/last24hour"},
        // Added routes follow the nine, which keep their order.
        {"AddressDownstream", "GET", "/address/downstream/{address}"},
        {"AddressDownstreamSankey", "GET", "/address/downstream-sankey/{address}"},
        {"Path", "GET", "/path/{from}/{to}"},
        {"Labels", "GET", "/labels"},
        {"AddressLabels", "GET", "/labels/{address}"},
        {"Tx", "GET", "/tx/{txid}"},
        {"Block", "GET", "/block/{hashOrHeight}"},
        {"Blocks", "GET", "/blocks"},
        {"Stats", "GET", "/stats"},
        {"Search", "GET", "/search/{prefix}"},
        {"BlockTimes", "GET", "/blocktimes"},
        {"Entity", "GET", "/entity/{address}"},
        {"EntityFlows", "GET", "/entity/{address}/flows"},
        {"Status", "GET", "/status"},
        {"Metrics", "GET", "/metrics"},
    };
    // Stops the test on a different count; the loop would otherwise read past the end of
    // `expected`.
    ASSERT_EQ(routes.size(), std::size(expected));
    for (size_t i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(routes[i].name, expected[i][0]);
        EXPECT_EQ(routes[i].method, expected[i][1]);
        EXPECT_EQ(routes[i].pattern, expected[i][2]);
        EXPECT_NE(routes[i].handler, nullptr);
    }
}

TEST(MakeRouter, RegistersEveryRouteForGet) {
    const Router router = makeRouter(apiContext());
    // Fatal for the same reason: both lists are indexed together below.
    ASSERT_EQ(router.routes().size(), routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(router.routes()[i].name, routes[i].name);
        EXPECT_EQ(router.routes()[i].method, "GET");
    }
}

// `location` is the exact redirect target, and empty in the rows that expect no redirect.
struct MatchCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* location;
};

// A trailing or doubled slash is answered with 301 to the tidied path, but only where that path
// has a route: /lasttx/ leads to /lasttx, while /path/1BvBM/ is 404 because /path/1BvBM is too.
// Other methods, HEAD among them, get 404 and not 405. Letter case counts, a query does not affect
// the match, and a parameter can be neither empty nor hold an escaped slash.
const MatchCase kMatchCases[] = {
    {"GET", "/", 200, ""},
    {"GET", "/alladdresses", 200, ""},
    {"GET", "/lastaddr", 200, ""},
    {"GET", "/lasttx", 200, ""},
    {"GET", "/address/network/1BvBM", 200, ""},
    {"GET", "/address/sankey/1BvBM", 200, ""},
    {"GET", "/map", 200, ""},
    {"GET", "/totalhouranalysis", 200, ""},
    {"GET", "/last24hour", 200, ""},
    {"GET", "/lasttx/", 301, "/lasttx"},
    {"GET", "/address//network/x", 301, "/address/network/x"},
    {"GET", "/lasttx?x", 200, ""},
    {"POST", "/lasttx", 404, ""},
    {"PUT", "/lasttx", 404, ""},
    {"HEAD", "/lasttx", 404, ""},
    {"HEAD", "/", 404, ""},
    {"GET", "/LastTx", 404, ""},
    {"GET", "/address/network/", 404, ""},
    {"GET", "/address/network/a%2Fb", 404, ""},
    {"GET", "/r", 404, ""},
    {"GET", "/path/1BvBM/1Cx?steps=3", 200, ""},
    {"GET", "/path/1BvBM/1Cx/", 301, "/path/1BvBM/1Cx"},
    {"GET", "/path/1BvBM", 404, ""},
    {"GET", "/path/1BvBM/", 404, ""},
    {"GET", "/path/a%2Fb/c", 404, ""},
};

class ApiRoutes : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ApiRoutes, Answer) {
    const MatchCase& c = GetParam();
    // Static, so the router is built at the first case and then reused by the others.
    static const Router router = makeRouter(apiContext());
    Request r = makeRequest(c.method, c.target);
    Response w;
    router.serve(w, r);
    // The body is not looked at: over an empty store, a 200 here says that the route was found and
    // its handler answered.
    EXPECT_EQ(static_cast<unsigned>(w.status()), c.status) << c.method << " " << c.target;
    EXPECT_EQ(headerValue(w, "Location"), c.location);
}
// No name generator is given, so the cases are numbered; the method and target in the failure
// message tell which one it was.
INSTANTIATE_TEST_SUITE_P(Routes, ApiRoutes, ::testing::ValuesIn(kMatchCases));

// The context is a default one, without the store that apiContext() sets up, so the handler has to
// answer from nothing but the fixed text.
TEST(Index, AnswersEveryClient) {
    Response w;
    Index(ApiContext{}, w, makeRequest("GET", "/", {}, "10.0.0.5:1234"));
    EXPECT_EQ(bodyText(w), "ask for recommendations in /r\n");
}

}  // namespace
