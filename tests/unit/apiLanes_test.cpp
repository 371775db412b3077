// The API's lanes over real connections: heavy routes on their own pool with
// a bounded queue, 503 beyond it, light routes answered meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/apiServer.hpp"
#include "http/listener.hpp"
#include "rawExchange.hpp"

using namespace chainflow;

namespace {

// Sends one GET over a new connection and returns the raw answer.
std::string get(unsigned short port, const std::string& path, const std::string& headers = "") {
    // `headers` goes in as it is, so each header in it must bring its own \r\n. Connection: close
    // asks the server to end the connection after this one answer.
    return rawExchange("127.0.0.1", port,
                       "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
}

// The names are those given to Router::handle, not paths: "Path" is the heavy route for
// /path/{from}/{to}.
TEST(ApiLanes, HeavyRoutesAreNamedByTheirRoute) {
    for (const char* name : {"AddressNetwork", "AddressSankey", "AddressDownstream", "AddressDownstreamSankey", "Path",
                             "NetworkMap", "AllAddresses", "EntityFlows"})
        EXPECT_TRUE(isHeavyRoute(name)) << name;
    for (const char* name : {"Index", "GetLastTx", "GetLastAddr", "Labels", "Tx", "Block", "GetTotalHourAnalysis"})
        EXPECT_FALSE(isHeavyRoute(name)) << name;
}

// Holds the one heavy worker inside a handler, fills the one queue place behind it, and then sends
// a third heavy request and a light one. Each step waits until the one before has taken effect, so
// the result does not hang on timing.
TEST(ApiLanes, BeyondTheHeavyQueueTheAnswerIs503AndLightRoutesGoOn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> heavyStarted{0};
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router
                    ->handle("GET", "/path/{from}/{to}", "Path",
                             [&](Response& w, const Request&) {
                                 // Counted before the wait, so a count of 1 means that the heavy
                                 // worker is already held.
                                 ++heavyStarted;
                                 released.wait();
                                 w.write("heavy done\n");
                             })
                    .ok());
    ASSERT_TRUE(router->handle("GET", "/lasttx", "GetLastTx", [](Response& w, const Request&) { w.write("light\n"); })
                    .ok());
    std::shared_ptr<const Router> shared = router;

    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    // Read now, because the listener is moved into the server thread below.
    const unsigned short port = listener.port();
    // One worker and one queue place: two heavy requests are taken, the third is one too many.
    RequestLanes lanes = apiLanes(shared, ApiPools{.lightWorkers = 2, .heavyWorkers = 1, .heavyQueue = 1});
    // Keeps a handle on the heavy pool before the lanes are moved away, so that the test can watch
    // how full it is.
    const std::shared_ptr<WorkPool> heavy = lanes.heavy;
    // Detached because nothing in this test stops the server; joining it would wait for
    // serveConnections to return.
    std::thread([listener = std::move(listener), shared, lanes = std::move(lanes)]() mutable {
        (void)serveConnections(listener, ConnectionLimits{},
                               [shared](Response& w, Request& r) { shared->serve(w, r); }, std::move(lanes), 2);
    }).detach();

    // Runs on a thread of its own, since the answer comes only after the release further down.
    auto running = std::async(std::launch::async, [&] { return get(port, "/path/a/b"); });
    while (heavyStarted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sent only once the first request is in its handler, so this is the one that has to queue.
    auto waiting = std::async(std::launch::async, [&] { return get(port, "/path/a/c"); });
    // The second waits in the queue; a third finds it full.
    while (heavy->busy() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The Origin header is sent to see that a refusal carries the CORS header too; without it a
    // browser would hide the 503 from the page.
    const std::string refused = get(port, "/path/a/d", "Origin: http://front.example\r\n");
    // rfind from position 0 can match only at the start, so this tests the beginning of the
    // answer.
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Access-Control-Allow-Origin: http://front.example\r\n"), std::string::npos) << refused;
    // A light route is answered while every heavy thread is held.
    const std::string light = get(port, "/lasttx");
    // The blank line that ends the headers, then the body from its first byte.
    EXPECT_NE(light.find("\r\n\r\nlight\n"), std::string::npos) << light;
    // Still 1: the second request waits in the queue, and the refused one did not reach the
    // handler.
    EXPECT_EQ(heavyStarted, 1);

    // Must come before the get() calls, which would otherwise wait for ever on handlers that are
    // still held.
    release.set_value();
    EXPECT_NE(running.get().find("heavy done"), std::string::npos);
    EXPECT_NE(waiting.get().find("heavy done"), std::string::npos);
    // Two of the three requests ran; the refused one was not kept and run later.
    EXPECT_EQ(heavyStarted, 2);
}

}  // namespace
