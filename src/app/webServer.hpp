// webServer: the static web server for the front-end in ./web.
#pragma once

#include <string>

#include "http/connection.hpp"
#include "http/listener.hpp"

namespace chainflow {

// Writes the run-log line "webserver in port " + `port`, then serves ./web on
// ":" + `port` (see http/fileServer.hpp) within `limits` until the process ends. Returns,
// silently, only when it cannot listen or accepting fails for good. Meant to
// run on a thread of its own.
// With `stop`, returns when it is stopped as well.
void serveWeb(const std::string& port, ConnectionLimits limits, ServerStop* stop = nullptr);

}  // namespace chainflow
