// webServer: the static web server for the front-end in ./web.
#pragma once

#include <string>

#include "base/errors.hpp"
#include "http/connection.hpp"
#include "http/listener.hpp"

namespace chainflow {

// Writes the run-log line "webserver in port " + `port`, then serves ./web on
// ":" + `port` (see http/fileServer.hpp) within `limits` until the process
// ends, or until `stop` (when given) stops it. Returns only then, or when it
// cannot listen or accepting fails for good, with that failure, writing
// nothing more; the caller decides what becomes of it. Meant to run on a
// thread of its own.
Error serveWeb(const std::string& port, ConnectionLimits limits, ServerStop* stop = nullptr);

}  // namespace chainflow
