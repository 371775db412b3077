#include "http/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/confinedPath.hpp"
#include "http/connection.hpp"

using namespace chainflow;

namespace {

TEST(ListenAll, EmptyPortLetsTheSystemPick) {
    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    EXPECT_NE(listener.port(), 0);
}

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
    const std::string port = std::to_string(first.port());
    Listener second;
    const Error e = listenAll(port, second);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.text.rfind("listen tcp :" + port + ": bind: ", 0), 0u) << e.text;
}

// One GET / over a fresh connection to `address`; returns the raw answer.
std::string getRoot(const std::string& address, unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (ec) return "connect: " + ec.message();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    char buf[4096];
    for (;;) {
        const size_t n = socket.read_some(asio::buffer(buf), ec);
        answer.append(buf, n);
        if (ec) break;
    }
    return answer;
}

TEST(ServeConnections, AnswersIpv4AndIpv6ClientsOnOneSocket) {
    Listener listener;
    ASSERT_TRUE(listenAll("", listener).ok());
    const unsigned short port = listener.port();
    std::thread([listener = std::move(listener)]() mutable {
        (void)serveConnections(listener, ConnectionLimits{},
                               [](Response& w, Request& r) { w.write(r.remoteAddress() + "\n"); });
    }).detach();

    const std::string v4 = getRoot("127.0.0.1", port);
    EXPECT_EQ(v4.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << v4;
    EXPECT_NE(v4.find("\r\n\r\n127.0.0.1:"), std::string::npos) << v4;
    const std::string v6 = getRoot("::1", port);
    if (v6.rfind("connect: ", 0) == 0) GTEST_SKIP() << "no IPv6 loopback: " << v6;
    EXPECT_NE(v6.find("\r\n\r\n[::1]:"), std::string::npos) << v6;
}

TEST(RemoteAddressText, AsTheConnectionReportsIt) {
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("127.0.0.1"), 54321}), "127.0.0.1:54321");
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("::1"), 54321}), "[::1]:54321");
    EXPECT_EQ(remoteAddressText({asio::ip::make_address("::ffff:10.0.0.5"), 80}), "10.0.0.5:80");
}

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
