// The detail endpoints: a txid, hash or height that cannot name a record is
// answered null without a read of the store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/apiServer.hpp"
#include "httpTestRequest.hpp"
#include "memoryStore.hpp"

using namespace chainflow;

namespace {

// A router over a store whose every read of `collections` fails.
Router failingRouter(std::initializer_list<const char*> collections) {
    auto memory = std::make_unique<MemoryStore>();
    // The failures are set while the memory store is still at hand; the next statement moves it
    // into the chain store.
    for (const char* c : collections) memory->fail(MemoryStore::Operation::Find, c);
    return NewRouter(std::make_shared<const ApiContext>(
        ApiContext{.store = std::make_shared<const ChainStore>(std::move(memory)), .clients = {}}));
}

// Serves one GET and returns its body with what was printed meanwhile. The capture has to be
// closed before the next call, since gtest allows one capture of stdout at a time.
std::pair<std::string, std::string> answerAndLog(const Router& router, const std::string& target) {
    ::testing::internal::CaptureStdout();
    Request r = makeRequest("GET", target);
    Response w;
    router.serve(w, r);
    const std::string log = ::testing::internal::GetCapturedStdout();
    return {bodyText(w), log};
}

// 64 hex digits, the form of a hash that is looked up.
const std::string kHash(64, 'a');

// The targets miss the accepted form by one digit too few or too many, by a letter that is not
// hex, by a sign or by a fraction. Nineteen ones would still fit a signed 64-bit integer, yet are
// refused as a height.
TEST(DetailEndpoints, MalformedKeysAreNullWithoutARead) {
    const Router router = failingRouter({"txs", "edges", "blocks"});
    for (const std::string& target : std::vector<std::string>{"/tx/abc", "/tx/" + std::string(63, 'a'), "/tx/" + std::string(65, 'a'),
                                     "/tx/" + std::string(63, 'a') + "g", "/block/x", "/block/-1", "/block/1.5",
                                     "/block/" + std::string(19, '1'), "/block/" + std::string(63, 'f')}) {
        const auto [body, log] = answerAndLog(router, target);
        EXPECT_EQ(body, "null\n") << target;
        // Each find on the three collections fails, so a read would leave its refusal in the log.
        EXPECT_EQ(log.find("memory store"), std::string::npos) << target << ": " << log;
    }
}

// A failed read does not change the form of the answer: a transaction is still an object of nulls
// and a block a bare null. Only the log tells the failure from an unknown key.
TEST(DetailEndpoints, FailedReadsAreLogged) {
    const Router router = failingRouter({"txs", "edges", "blocks"});
    // Not const here, so that std::tie can put the second answer into the same two names.
    auto [body, log] = answerAndLog(router, "/tx/" + kHash);
    EXPECT_EQ(body, "{\"tx\":null,\"in\":null,\"out\":null,\"decoded\":null}\n");
    EXPECT_NE(log.find(MemoryStore::refusalText(MemoryStore::Operation::Find, "txs")), std::string::npos);
    std::tie(body, log) = answerAndLog(router, "/block/12");
    EXPECT_EQ(body, "null\n");
    EXPECT_NE(log.find(MemoryStore::refusalText(MemoryStore::Operation::Find, "blocks")), std::string::npos);
}

TEST(DetailEndpoints, UnknownKeysAreNullWithoutALogLine) {
    // Nothing is set to fail and the store is empty, so well-formed keys are simply not found.
    const Router router = failingRouter({});
    for (const std::string& target : std::vector<std::string>{"/tx/" + kHash, "/block/" + kHash, "/block/0"}) {
        const auto [body, log] = answerAndLog(router, target);
        EXPECT_EQ(body, target.starts_with("/tx") ? "{\"tx\":null,\"in\":null,\"out\":null,\"decoded\":null}\n" : "null\n");
        // "Not found" is an answer, not a failure.
        EXPECT_EQ(log.find("not found"), std::string::npos) << log;
    }
}

}  // namespace
