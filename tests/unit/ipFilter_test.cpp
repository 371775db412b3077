/*
 * Checks which clients are refused by their address. requestIP cuts the host out of the remote
 * "host:port" text, isRefused holds it against the allowed and blocked lists, and refusesClient
 * does this for a request and writes the refusal into the response.
 */
#include "api/ipFilter.hpp"

#include <gtest/gtest.h>

#include "httpTestRequest.hpp"

using namespace chainflow;

namespace {

struct AddressCase {
    const char* remote;
    const char* ip;
};

// IPv6 brackets are removed together with the port, but a zone such as "%lo" stays part of the
// address.
const AddressCase kAddressCases[] = {
    {"127.0.0.1:54321", "127.0.0.1"},
    {"10.0.0.5:1", "10.0.0.5"},
    {"[::1]:54321", "::1"},
    {"[fe80::1%lo]:80", "fe80::1%lo"},
    {"[2001:db8::ff00:42:8329]:8080", "2001:db8::ff00:42:8329"},
};

class RequestIP : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RequestIP, HostWithoutPortOrBrackets) { EXPECT_EQ(requestIP(GetParam().remote), GetParam().ip); }
INSTANTIATE_TEST_SUITE_P(IpFilter, RequestIP, ::testing::ValuesIn(kAddressCases));

using List = std::vector<std::string>;

struct DecisionCase {
    const char* ip;
    List allowed;
    List blocked;
    bool refused;
};

// An empty allowed list admits everyone who is not blocked; one with entries refuses all others.
// The list {""} has an entry, so it refuses 127.0.0.1. Entries are compared as text with the
// address without brackets, so "[::1]" never matches "::1".
const DecisionCase kDecisionCases[] = {
    {"127.0.0.1", {}, {}, false},
    {"127.0.0.1", {}, {"10.0.0.5"}, false},
    {"10.0.0.5", {}, {"10.0.0.5"}, true},
    {"127.0.0.1", {"127.0.0.1"}, {}, false},
    {"10.0.0.5", {"127.0.0.1"}, {}, true},
    {"127.0.0.1", {"127.0.0.1", "10.0.0.5"}, {}, false},  // one entry equal is enough
    {"10.0.0.5", {"127.0.0.1", "10.0.0.5"}, {}, false},
    {"10.0.0.6", {"127.0.0.1", "10.0.0.5"}, {}, true},
    {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1"}, true},  // blocked wins
    {"127.0.0.1", {"localhost"}, {}, true},             // text only
    {"::1", {"::1"}, {}, false},
    {"::1", {"[::1]"}, {}, true},
    {"::1", {}, {"::1"}, true},
    {"::1", {"127.0.0.1"}, {}, true},
    {"127.0.0.1", {""}, {}, true},
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, ByTheTwoLists) {
    const DecisionCase& c = GetParam();
    EXPECT_EQ(isRefused(c.ip, c.allowed, c.blocked), c.refused) << c.ip;
}
INSTANTIATE_TEST_SUITE_P(IpFilter, Decision, ::testing::ValuesIn(kDecisionCases));

TEST(IpFilter, RefusalWritesTheLineAlone) {
    const ClientFilter clients{.allowed = {}, .blocked = {"::1"}};
    Response refused;
    EXPECT_TRUE(refusesClient(clients, refused, makeRequest("GET", "/lasttx", {}, "[::1]:4000")));
    EXPECT_EQ(bodyText(refused), "ip not allowed to post images\n");
    Response served;
    // On false the response is left without a body, so the caller can go on to answer the request.
    EXPECT_FALSE(refusesClient(clients, served, makeRequest("GET", "/lasttx", {}, "127.0.0.1:4000")));
    EXPECT_EQ(bodyText(served), "");
}

}  // namespace
