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
#include "http/router.hpp"

namespace chainflow {

// The router holding every row of `routes`, in order, each handler given
// `api` and wrapped by Logger under its route's name. The handlers share
// ownership of `api`, so it lives as long as the router.
Router NewRouter(std::shared_ptr<const ApiContext> api);

// `inner`, followed by one run-log line "METHOD\tURI\tname\tduration": the
// method and the request target exactly as received, `name`, and the time
// `inner` took as a duration text.
Handler Logger(Handler inner, std::string name);

// The CORS settings of the API: every origin; the four default headers plus
// X-Requested-With and Access-Control-Allow-Origin; GET, HEAD, POST, PUT,
// OPTIONS.
CorsConfig apiCorsConfig();

// Serves the API on ":" + `port`: the CORS wrapper in front of `router`,
// which every connection thread shares, within `limits`. Never returns: when listening or
// serving fails, a fatal log with the error's text ends the process with
// status 1.
[[noreturn]] void serveApi(std::string_view port, const ConnectionLimits& limits, std::shared_ptr<const Router> router);

}  // namespace chainflow
