#include "http/webServer.hpp"

#include "http/fileServer.hpp"
#include "http/listener.hpp"
#include "log.hpp"
#include "readConfig.hpp"

namespace {
constexpr const char* kWebRoot = "./web";
}

void webserver() {
    logLine("webserver in port " + config.Server.WebServerPort);
    Listener listener;
    if (!listenAll(config.Server.WebServerPort, listener).ok()) return;  // the front-end is absent; the API goes on
    (void)serveConnections(listener, [](Response& w, Request& r) { serveFiles(kWebRoot, w, r); });
}
