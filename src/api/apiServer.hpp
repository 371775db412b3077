// apiServer: the API's wiring: the router built from `routes`, the request
// log around every route, the CORS settings, and the API server's loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/serverRoutes.hpp"
#include "http/connection.hpp"
#include "http/cors.hpp"
#include "http/handler.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"

namespace chainflow {

// The router holding every row of `routes`, in order, each handler given
// `api` and wrapped by withRequestLog under its route's name. The handlers share
// ownership of `api`, so it lives as long as the router.
Router makeRouter(std::shared_ptr<const ApiContext> api);

// `inner`, followed by one run-log line "METHOD\tURI\tname\tduration": the
// method and the request target exactly as received, `name`, and the time
// `inner` took as a duration text.
Handler withRequestLog(Handler inner, std::string name);

// `inner`, its route `name`, status code and duration counted in `service`.
Handler withMetrics(Handler inner, std::string name, std::shared_ptr<ServiceState> service);

// The CORS settings of the API: every origin; the four default headers plus
// X-Requested-With and Access-Control-Allow-Origin; GET, HEAD, POST, PUT,
// OPTIONS.
CorsConfig apiCorsConfig();

// The sizes of the API's threads.
struct ApiPools {
    // Threads that read and write every connection and run the light routes
    // (those that wait at most for a few store reads); 0: as many as the
    // machine has cores, at least 4.
    std::size_t lightWorkers = 0;
    // Threads for the heavy routes (see isHeavyRoute); 0: as many as the machine has cores.
    std::size_t heavyWorkers = 0;
    // Heavy requests that may wait for a thread; beyond them the answer is 503.
    std::size_t heavyQueue = 64;
};

// True for the routes whose cost grows with the store (trees, Sankey
// diagrams, paths, the whole graph, every address, entity flows): they run on
// a pool of their own, so the light routes never wait behind them.
bool isHeavyRoute(std::string_view name);

// The lanes of the API: the I/O threads run most routes, a heavy pool with a
// bounded queue isHeavyRoute's; a heavy request beyond the queue is
// answered 503 with "Retry-After: 5" (through the CORS settings of the API),
// with one run-log line per burst of such answers. The heavy pool's threads
// run at a lower priority than the I/O threads, and give the memory they
// freed back to the system whenever the pool falls idle.
RequestLanes apiLanes(std::shared_ptr<const Router> router, const ApiPools& pools);

// The I/O threads `pools` asks for.
std::size_t apiIoThreads(const ApiPools& pools);

// Serves the API on ":" + `port`: the CORS wrapper in front of `router`,
// within `limits`, its requests on the lanes of `pools`, its open connections
// watched by `service` when given. Returns only when `stop` ends it: when
// listening or serving fails, a fatal log with the error's text ends the
// process with status 1.
void serveApi(std::string_view port, const ConnectionLimits& limits, std::shared_ptr<const Router> router,
              const ApiPools& pools = {}, ServerStop* stop = nullptr, ServiceState* service = nullptr);

}  // namespace chainflow
