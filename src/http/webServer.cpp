/*
 * Runs the front-end's file server on the calling thread, which stays inside serveConnections
 * while requests are handed to serveFiles.
 */
#include "http/webServer.hpp"

#include "http/fileServer.hpp"
#include "http/listener.hpp"
#include "log.hpp"
#include "readConfig.hpp"
#include "serverConfig.hpp"

namespace {
// A relative path, so it depends on the directory the process was started in.
constexpr const char* kWebRoot = "./web";
}

void webserver() {
    logLine("webserver in port " + config.Server.WebServerPort);
    Listener listener;
    if (!listenAll(config.Server.WebServerPort, listener).ok()) return;  // the front-end is absent; the API goes on
    (void)serveConnections(listener, connectionLimits(config),
                           [](Response& w, Request& r) { serveFiles(kWebRoot, w, r); });
}
