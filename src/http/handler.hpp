// handler: the two shapes of request handler.
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace chainflow {

// An endpoint or any wrapper around one: reads the request, writes the response.
using Handler = std::function<void(Response& w, const Request& r)>;

// What a server serves with: like Handler, but may add to the request (the
// router sets its path variables) before handing it on.
using ServeFn = std::function<void(Response& w, Request& r)>;

}  // namespace chainflow
