/*
 * Turns the route table into a running server. Each route's handler is bound to the shared
 * context, then wrapped for metrics and for the request log, and the CORS wrapper goes in front of
 * the whole router. Requests run on two lanes: the I/O threads take the light routes, and a
 * separate pool with a bounded queue takes the heavy ones and answers 503 once that queue is full.
 * The route name ties these parts together, since the lane, the log line and the metrics all go by
 * it.
 */
#include "api/apiServer.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "http/listener.hpp"
#include "base/log.hpp"
#include "api/serverRoutes.hpp"
#include "api/serviceState.hpp"

namespace chainflow {

Router makeRouter(std::shared_ptr<const ApiContext> api) {
    Router router;
    for (const Route& route : routes) {
        // The handler keeps its own copies of the shared pointer and of the endpoint, so it can
        // outlive both this call and the loop.
        Handler handler = [api, endpoint = route.handler](Response& w, const Request& r) { endpoint(*api, w, r); };
        // Metrics go on before the log, so they sit inside it and the logged duration includes the
        // time spent counting the request.
        if (api->service) handler = withMetrics(std::move(handler), std::string(route.name), api->service);
        Error e = router.handle(route.method, route.pattern, std::string(route.name),
                                withRequestLog(std::move(handler), std::string(route.name)));
        if (!e.ok()) logFatal(e.text);  // the table is fixed at build time; a unit test keeps it valid
    }
    return router;
}

Handler withRequestLog(Handler inner, std::string name) {
    return [inner = std::move(inner), name = std::move(name)](Response& w, const Request& r) {
        // The steady clock is not moved by changes to the system time, so a duration cannot come
        // out negative.
        const auto start = std::chrono::steady_clock::now();
        inner(w, r);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::string duration = durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
        std::string message;
        // The 3 stands for the tabs between the four parts, so the appends fit in one allocation.
        message.reserve(r.method().size() + r.target().size() + name.size() + duration.size() + 3);
        message.append(r.method()).append(1, '\t').append(r.target()).append(1, '\t');
        message.append(name).append(1, '\t').append(duration);
        logLine(message);
    };
}

Handler withMetrics(Handler inner, std::string name, std::shared_ptr<ServiceState> service) {
    return [inner = std::move(inner), name = std::move(name), service = std::move(service)](Response& w,
                                                                                         const Request& r) {
        const auto start = std::chrono::steady_clock::now();
        inner(w, r);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The status is read only after the inner handler has run, because that is where it gets
        // set.
        service->requestDone(name, static_cast<int>(w.status()), seconds);
    };
}

CorsConfig apiCorsConfig() {
    CorsConfig cors;
    allowOrigins(cors, {"*"});
    allowHeaders(cors, {"X-Requested-With", "Access-Control-Allow-Origin"});
    allowMethods(cors, {"GET", "HEAD", "POST", "PUT", "OPTIONS"});
    return cors;
}

namespace {

// These must equal the names in the route table letter for letter; a route renamed only there
// would quietly move to the light lane.
constexpr std::string_view kHeavyRoutes[] = {
    "AllAddresses", "NetworkMap", "AddressNetwork", "AddressSankey", "AddressDownstream", "AddressDownstreamSankey",
    "Path",         "EntityFlows",
};
constexpr std::size_t kFewestLightWorkers = 4;
constexpr int kRetryAfterSeconds = 5;
// The heavy threads yield the processors to the I/O threads when all are busy.
constexpr int kHeavyNiceness = 10;

// hardware_concurrency() may return 0 when the count is not known, so at least 1 is used.
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Refusals of heavy requests less than this apart are one burst, with one run-log line.
constexpr auto kBurstGap = std::chrono::seconds(10);

// When the last heavy request was refused.
struct RefusalBurst {
    std::atomic<std::int64_t> lastRefusal{0};  // steady clock, milliseconds; 0: never

    // True for the first refusal of a burst.
    bool refuseOne() {
        // The added 1 keeps a real time from being 0, which means that nothing was refused yet.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count() + 1;
        // The exchange hands each thread the time stored just before its own, so refusals at the
        // same moment do not all count as first. Every refusal moves the time on: refusals at 1, 8
        // and 16 seconds are one burst, and one at 26 seconds starts the next.
        const std::int64_t before = lastRefusal.exchange(now);
        return before == 0 || now - before >= std::chrono::milliseconds(kBurstGap).count();
    }
};

}  // namespace

bool isHeavyRoute(std::string_view name) {
    return std::find(std::begin(kHeavyRoutes), std::end(kHeavyRoutes), name) != std::end(kHeavyRoutes);
}

std::size_t apiIoThreads(const ApiPools& pools) {
    // With 2 cores the default is 4 threads and with 16 cores it is 16; a size given by the caller
    // is used as it is, even below 4.
    return pools.lightWorkers > 0 ? pools.lightWorkers : std::max(kFewestLightWorkers, cores());
}

RequestLanes apiLanes(std::shared_ptr<const Router> router, const ApiPools& pools) {
    const std::size_t heavy = pools.heavyWorkers > 0 ? pools.heavyWorkers : cores();
    // Held by pointer because an atomic cannot be copied while the handler that captures it may
    // be; all copies then share one burst.
    auto burst = std::make_shared<RefusalBurst>();
    RequestLanes lanes;
    // A heavy answer leaves much of the heap free; the allocator keeps it
    // unless asked to give it back.
    lanes.heavy = std::make_shared<WorkPool>(heavy, pools.heavyQueue, [] { malloc_trim(0); }, kHeavyNiceness);
    // A request that matches no route counts as light, so it never takes a place in the heavy
    // queue.
    lanes.isHeavy = [router](Request& r) {
        const Router::Route* route = router->matchOnto(r);  // serve() then runs it without matching again
        return route && isHeavyRoute(route->name);
    };
    const std::size_t queue = pools.heavyQueue;
    // This answer does not pass through the wrapper that serveApi puts around the router, so it
    // needs its own; without the CORS headers a page from another origin could not read the 503.
    lanes.busy = corsWrapper(apiCorsConfig(), [burst, heavy, queue](Response& w, Request& r) {
        if (burst->refuseOne())
            logLine(fmt::format("heavy requests beyond {} running and {} waiting are answered 503 (from {} {})", heavy,
                                queue, r.method(), r.target()));
        w.setStatus(http::status::service_unavailable);
        w.setHeader(http::field::retry_after, std::to_string(kRetryAfterSeconds));
        w.setHeader(http::field::content_type, "text/plain; charset=utf-8");
        w.write("503 busy: too many heavy requests at once, try again in a few seconds\n");
    });
    return lanes;
}

void serveApi(std::string_view port, const ConnectionLimits& limits, std::shared_ptr<const Router> router,
              const ApiPools& pools, ServerStop* stop, ServiceState* service) {
    // The lanes take their copy of the router first, because the next statement moves it away.
    RequestLanes lanes = apiLanes(router, pools);
    ServeFn api = corsWrapper(apiCorsConfig(), [router = std::move(router)](Response& w, Request& r) { router->serve(w, r); });
    Listener listener;
    if (Error e = listenAll(port, listener); !e.ok()) logFatal(e.text);
    if (service) service->watchConnections(listener.open);
    Error e = serveConnections(listener, limits, std::move(api), std::move(lanes), apiIoThreads(pools), stop);
    // The stop is tested before the error, so a requested end returns normally whatever serving
    // reported; any other end is fatal.
    if (stop && stop->stopped()) return;
    logFatal(e.text);
}

}  // namespace chainflow
