// What both node clients write: the call text and the basic-auth header.
#include "chain/nodeHttp.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace chainflow;

namespace {

struct CallCase {
    const char* method;
    const char* params;
    std::int64_t id;
    const char* text;
};

// The id 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must be written as an
// integer. The params are already JSON and go in unchanged, while the method is escaped.
const CallCase kCalls[] = {
    {"getblock", R"(["00ff",2])", 1, R"({"jsonrpc":"1.0","method":"getblock","params":["00ff",2],"id":1})"},
    {"getblockcount", "[]", 9007199254740993, R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":9007199254740993})"},
    // The method is a JSON string whatever it holds.
    {"a\"b\\c", "[]", 2, R"({"jsonrpc":"1.0","method":"a\"b\\c","params":[],"id":2})"},
    {"line\nend", "[]", 3, R"({"jsonrpc":"1.0","method":"line\nend","params":[],"id":3})"},
};

TEST(NodeHttp, OneCallTextForBothClients) {
    for (const CallCase& c : kCalls) {
        // The leading bracket must survive: appendRpcCall adds to the text and does not replace
        // it.
        std::string out = "[";
        appendRpcCall(out, c.method, c.params, c.id);
        EXPECT_EQ(out, std::string("[") + c.text) << c.method;
    }
}

// The encoded text is user, colon, password. Lengths of 1, 2 and 3 bytes give two, one and no
// padding signs.
TEST(NodeHttp, BasicAuthorizationOfEveryPaddingLength) {
    EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
    EXPECT_EQ(basicAuthorization("u", ""), "Basic dTo=");
    EXPECT_EQ(basicAuthorization("us", ""), "Basic dXM6");
    EXPECT_EQ(basicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
}

}  // namespace
