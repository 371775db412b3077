// cors: the cross-origin wrapper in front of the API's router.
//
// A request without an "Origin" (or with an empty one, or one not allowed)
// passes through untouched. OPTIONS with an origin is a preflight, answered here: 400 without
// Access-Control-Request-Method, 405 for a method not allowed (exact case),
// 403 for a requested header not allowed; otherwise 200 with the allowed
// headers asked for (defaults left out), the method when it is not one of GET,
// HEAD, POST, and the origin echoed. Any other request with an origin gets the
// origin echoed in Access-Control-Allow-Origin and goes on. No other CORS
// header is ever sent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace chainflow {

struct CorsConfig {
    std::vector<std::string> allowedOrigins{"*"};
    std::vector<std::string> allowedHeaders{"Accept", "Accept-Language", "Content-Language", "Origin"};
    std::vector<std::string> allowedMethods{"GET", "HEAD", "POST"};
};

// Adds `headers`, trimmed and in canonical form, behind those already allowed.
void allowHeaders(CorsConfig& config, std::initializer_list<std::string_view> headers);
// Replaces the allowed methods with `methods`, trimmed and upper-cased.
void allowMethods(CorsConfig& config, std::initializer_list<std::string_view> methods);
// Replaces the allowed origins; a "*" among them allows every origin.
void allowOrigins(CorsConfig& config, std::initializer_list<std::string_view> origins);

// `next` behind the CORS rules of `config`.
ServeFn corsWrapper(CorsConfig config, ServeFn next);

// A header name in canonical form: the first letter and each letter after a
// "-" upper-cased, the others lower-cased ("x-requested-with" gives
// "X-Requested-With"). A name holding a byte that is not a token character
// comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace chainflow
