/*
 * Builds the router from the route table, times and logs each routed request, and runs the API
 * server. A request passes the CORS wrapper first, then the router, then the Logger wrapper around
 * its handler. Start-up errors and the end of serving both go to logFatal.
 */
#include "serverConfig.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http/listener.hpp"
#include "log.hpp"
#include "readConfig.hpp"
#include "serverRoutes.hpp"

Router NewRouter() {
    Router router;
    for (const Route& route : routes) {
        Error e = router.handle(route.method, route.pattern, std::string(route.name),
                                Logger(route.handler, std::string(route.name)));
        if (!e.ok()) logFatal(e.text);  // the table is fixed at build time; a unit test keeps it valid
    }
    return router;
}

Handler Logger(Handler inner, std::string name) {
    // The handler and name are moved into the closure, so it depends on nothing that ends with
    // NewRouter. The line is written after `inner` returns; an exception from it would skip the
    // line.
    return [inner = std::move(inner), name = std::move(name)](Response& w, const Request& r) {
        // A steady clock keeps the duration right when the system time is changed.
        const auto start = std::chrono::steady_clock::now();
        inner(w, r);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        logLine(fmt::format("{}\t{}\t{}\t{}", r.method(), r.target(), name,
                            durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
    };
}

CorsConfig apiCorsConfig() {
    CorsConfig cors;
    allowOrigins(cors, {"*"});
    allowHeaders(cors, {"X-Requested-With", "Access-Control-Allow-Origin"});
    allowMethods(cors, {"GET", "HEAD", "POST", "PUT", "OPTIONS"});
    return cors;
}

ConnectionLimits connectionLimits(const Config& settings) {
    ConnectionLimits limits;
    // Zero passes through as "no limit"; a negative value leaves the default from ConnectionLimits
    // in place.
    if (settings.HttpRequestTimeoutSeconds >= 0)
        limits.requestTimeout = std::chrono::seconds(settings.HttpRequestTimeoutSeconds);
    if (settings.HttpIdleTimeoutSeconds >= 0) limits.idleTimeout = std::chrono::seconds(settings.HttpIdleTimeoutSeconds);
    if (settings.HttpMaxConnections >= 0) limits.maxConnections = static_cast<std::size_t>(settings.HttpMaxConnections);
    return limits;
}

void serveApi() {
    const Router router = NewRouter();
    // The lambda holds `router` by reference, so the router must outlive the serving.
    ServeFn api = corsWrapper(apiCorsConfig(), [&router](Response& w, Request& r) { router.serve(w, r); });
    Listener listener;
    if (Error e = listenAll(config.Server.ServerPort, listener); !e.ok()) logFatal(e.text);
    Error e = serveConnections(listener, connectionLimits(config), std::move(api));
    logFatal(e.text);
}
