/*
 * Checks the HTTP listener over real sockets: which port texts it accepts, what error a taken port
 * gives, and the exact bytes a client receives. The serving tests open a listener on a port picked
 * by the system, read that port, then move the listener into a detached thread that runs
 * serveConnections with a small handler. The test thread sends raw requests to the port and
 * compares the raw answers. Two tests at the end need no connection and check the text form of
 * remote addresses and the rule for paths inside a root.
 */
#include "http/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/confinedPath.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "rawExchange.hpp"

using namespace chainflow;

namespace {

TEST(ListenAll, EmptyPortLetsTheSystemPick) {
    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    EXPECT_NE(listener.port(), 0);
}

// The text must be a plain decimal number in the range of a port: a sign, a blank on either side,
// an exponent or a hex prefix makes it invalid, as does 70000, which is above 65535. The message
// repeats the text unchanged.
TEST(ListenAll, PortTextThatIsNoPortIsAnError) {
    for (const char* bad : {"http", "70000", "-1", " 80", "80 ", "1e3", "123456", "0x50"}) {
        Listener listener;
        const Error e = listenAll(bad, listener);
        EXPECT_FALSE(e.ok()) << bad;
        EXPECT_EQ(e.text, std::string("listen tcp :") + bad + ": invalid port");
    }
}

TEST(ListenAll, TakenPortIsAnError) {
    Listener first;
    ASSERT_TRUE(listenAll("0", first).ok());
    // `first` stays open to the end of the test, so its port is surely taken when `second` asks
    // for it.
    const std::string port = std::to_string(first.port());
    Listener second;
    const Error e = listenAll(port, second);
    ASSERT_FALSE(e.ok());
    // Only the start of the message is compared, since the reason after "bind: " comes from the
    // system and differs between platforms.
    EXPECT_EQ(e.text.rfind("listen tcp :" + port + ": bind: ", 0), 0u) << e.text;
}

// One GET / over a fresh connection to `address`; returns the raw answer.
std::string getRoot(const std::string& address, unsigned short port) {
    return rawExchange(address, port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(ServeConnections, AnswersIpv4AndIpv6ClientsOnOneSocket) {
    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    // Read before the thread starts, because the listener is moved into the thread and can't be
    // asked afterwards.
    const unsigned short port = listener.port();
    std::thread([listener = std::move(listener)]() mutable {
        (void)serveConnections(listener, ConnectionLimits{},
                               [](Response& w, Request& r) { w.write(r.remoteAddress() + "\n"); });
    }).detach();

    const std::string v4 = getRoot("127.0.0.1", port);
    EXPECT_EQ(v4.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << v4;
    EXPECT_NE(v4.find("\r\n\r\n127.0.0.1:"), std::string::npos) << v4;
    const std::string v6 = getRoot("::1", port);
    // A machine without IPv6 loopback can't connect at all, which rawExchange reports as text
    // starting with "connect: ". That skips the rest and does not count as a failure.
    if (v6.rfind("connect: ", 0) == 0) GTEST_SKIP() << "no IPv6 loopback: " << v6;
    EXPECT_NE(v6.find("\r\n\r\n[::1]:"), std::string::npos) << v6;
}

// One request text may hold several requests on the same connection. The last case sends two
// HTTP/1.0 requests, and its expected answer is both responses joined.
struct AnswerCase {
    const char* request;
    const char* answer;  // "{date}" stands for the Date header's value
};

// Status lines, header order and the blank line byte for byte: the handler's
// headers first, then Date, Content-Type, Content-Length and Connection.
const AnswerCase kAnswerCases[] = {
    {"GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
     "Connection: close\r\n\r\nhi\n"},
    {"HEAD /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
     "Connection: close\r\n\r\n"},
    {"GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 503 Service Unavailable\r\nX-First: 1\r\nContent-Type: application/json\r\nDate: {date}\r\n"
     "Content-Length: 2\r\nConnection: close\r\n\r\n{}"},
    {"GET /moved HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 301 Moved Permanently\r\nLocation: /text\r\nDate: {date}\r\nContent-Length: 0\r\n"
     "Connection: close\r\n\r\n"},
    {"GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 204 No Content\r\nDate: {date}\r\nConnection: close\r\n\r\n"},
    {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /text HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
     "Connection: keep-alive\r\n\r\nhi\n"
     "HTTP/1.0 200 OK\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nhi\n"},
};

TEST(ServeConnections, AnswersAreWrittenByteForByte) {
    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    const unsigned short port = listener.port();
    std::thread([listener = std::move(listener)]() mutable {
        (void)serveConnections(listener, ConnectionLimits{}, [](Response& w, Request& r) {
            // Neither status nor content type is set here, so the expected 200 and "text/plain;
            // charset=utf-8" are what the server fills in by itself.
            if (r.path() == "/text") {
                w.write("hi\n");
            } else if (r.path() == "/busy") {
                w.setStatus(http::status::service_unavailable);
                // Set before Content-Type, and the expected bytes have the two in that order, so
                // the case also checks that headers are kept in the order of the calls.
                w.setHeader("X-First", "1");
                w.setHeader(http::field::content_type, "application/json");
                w.write("{}");
            } else if (r.path() == "/moved") {
                redirect(w, "/text");
            } else {
                // Reached by /none. The expected 204 answer carries neither Content-Type nor
                // Content-Length, unlike the redirect, which has a Content-Length of 0.
                w.setStatus(http::status::no_content);
            }
        });
    }).detach();
    for (const AnswerCase& c : kAnswerCases) {
        std::string answer = rawExchange("127.0.0.1", port, c.request);
        // Every Date value becomes "{date}" again, so that the rest compares exactly.
        for (std::size_t at = answer.find("Date: "); at != std::string::npos; at = answer.find("Date: ", at + 1)) {
            // "Date: " is six characters long, so the value starts at at + 6 and runs up to this
            // line end. The search goes on from at + 1, which finds the second header in the
            // keep-alive case.
            const std::size_t end = answer.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << answer;
            answer.replace(at + 6, end - at - 6, "{date}");
        }
        EXPECT_EQ(answer, c.answer) << c.request;
    }
}

TEST(RemoteAddressText, AsTheConnectionReportsIt) {
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("127.0.0.1"), 54321}), "127.0.0.1:54321");
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("::1"), 54321}), "[::1]:54321");
    // An IPv4 address mapped into IPv6 is written as IPv4 and without brackets. This is the form
    // in which a dual-stack socket reports its IPv4 clients.
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("::ffff:10.0.0.5"), 80}), "10.0.0.5:80");
}

// The comparison goes by whole path components: "/srv/webx" starts with the text "/srv/web" but is
// a sibling, not a child. The root "/" contains "/etc", while an empty root contains nothing.
TEST(ConfinedPath, InsideMeansTheRootOrBelowIt) {
    EXPECT_TRUE(isInside("/srv/web", "/srv/web"));
    EXPECT_TRUE(isInside("/srv/web", "/srv/web/a/b"));
    EXPECT_FALSE(isInside("/srv/web", "/srv/webx/secret"));
    EXPECT_FALSE(isInside("/srv/web", "/srv"));
    EXPECT_FALSE(isInside("/srv/web", "/etc/passwd"));
    EXPECT_TRUE(isInside("/", "/etc"));
    EXPECT_FALSE(isInside("", "/etc"));
}

}  // namespace
