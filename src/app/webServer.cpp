/*
 * Logs the port, listens on it and answers requests with files from one directory, returning a
 * listening failure before any serving starts.
 */
#include "app/webServer.hpp"

#include "base/log.hpp"
#include "http/fileServer.hpp"
#include "http/listener.hpp"

namespace chainflow {

namespace {
// Relative, so it depends on the process's working directory.
constexpr const char* kWebRoot = "./web";
}

Error serveWeb(const std::string& port, ConnectionLimits limits, ServerStop* stop) {
    logLine("webserver in port " + port);
    Listener listener;
    if (Error e = listenAll(port, listener); !e.ok()) return e;
    return serveConnections(listener, limits, [](Response& w, Request& r) { serveFiles(kWebRoot, w, r); }, {},
                            kDefaultIoThreads, stop);
}

}  // namespace chainflow
