#include "api/apiServer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http/listener.hpp"
#include "base/log.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

Router NewRouter(std::shared_ptr<const ApiContext> api) {
    Router router;
    for (const Route& route : routes) {
        Handler handler = [api, endpoint = route.handler](Response& w, const Request& r) { endpoint(*api, w, r); };
        Error e = router.handle(route.method, route.pattern, std::string(route.name),
                                Logger(std::move(handler), std::string(route.name)));
        if (!e.ok()) logFatal(e.text);  // the table is fixed at build time; a unit test keeps it valid
    }
    return router;
}

Handler Logger(Handler inner, std::string name) {
    return [inner = std::move(inner), name = std::move(name)](Response& w, const Request& r) {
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

void serveApi(std::string_view port, const ConnectionLimits& limits, std::shared_ptr<const Router> router) {
    ServeFn api = corsWrapper(apiCorsConfig(), [router = std::move(router)](Response& w, Request& r) { router->serve(w, r); });
    Listener listener;
    if (Error e = listenAll(port, listener); !e.ok()) logFatal(e.text);
    Error e = serveConnections(listener, limits, std::move(api));
    logFatal(e.text);
}

}  // namespace chainflow
