// serverConfig: the API's wiring: the router built from `routes`, the request
// log around every route, and the API server's start.
#pragma once

#include <string>

#include "http/connection.hpp"
#include "http/cors.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

struct Config;

// The router holding every row of `routes`, in order, each handler wrapped by
// Logger under its route's name.
Router NewRouter();

// `inner`, followed by one run-log line "METHOD\tURI\tname\tduration": the
// method and the request target exactly as received, `name`, and the time
// `inner` took as a duration text.
Handler Logger(Handler inner, std::string name);

// The CORS settings of the API: every origin; the four default headers plus
// X-Requested-With and Access-Control-Allow-Origin; GET, HEAD, POST, PUT,
// OPTIONS.
CorsConfig apiCorsConfig();

// The connection limits of both servers from `settings`' three http keys: 0
// means no limit, a negative value takes the default.
ConnectionLimits connectionLimits(const Config& settings);

// Serves the API on ":" + Server.ServerPort: the CORS wrapper in front of
// NewRouter(). Never returns: when listening or serving fails, a fatal log
// with the error's text ends the process with status 1.
[[noreturn]] void serveApi();
