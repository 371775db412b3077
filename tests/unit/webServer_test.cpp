// The static web server's start: a port it cannot listen on ends it at once
// with the listener's error, for its caller to decide on.
#include "app/webServer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/listener.hpp"

using namespace chainflow;

namespace {

TEST(ServeWeb, APortThatCannotBeListenedOnIsReturned) {
    Listener holder;
    ASSERT_TRUE(listenAll("0", holder).ok());
    const std::string taken = std::to_string(holder.port());
    struct Case {
        std::string port;
        std::string textStart;
    };
    const Case cases[] = {
        {taken, "listen tcp :" + taken + ": bind: "},
        {"notaport", "listen tcp :notaport: invalid port"},
        {"70000", "listen tcp :70000: invalid port"},
    };
    for (const Case& c : cases) {
        const Error e = serveWeb(c.port, ConnectionLimits{});
        EXPECT_FALSE(e.ok()) << c.port;
        EXPECT_EQ(e.text.rfind(c.textStart, 0), 0u) << c.port << ": " << e.text;
    }
}

}  // namespace
