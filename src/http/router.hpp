// router: requests to handlers by exact method and path pattern.
//
// Before matching, the decoded path is cleaned; a path that cleaning changes
// gets 301 to the cleaned one. Routes are tried in the order registered; the
// first whose method equals the request's exactly and whose pattern matches
// wins. A path that differs from its route only by a trailing "/" gets 301 to
// the route's form. Nothing matched: 404 "404 page not found" (never 405).
// Redirects keep the query and have an empty body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "http/handler.hpp"
#include "http/routePattern.hpp"

namespace chainflow {

class Router {
public:
    // Adds a route; `method` is upper-cased here. BadInput for a bad pattern.
    Error handle(std::string_view method, std::string_view pattern, std::string name, Handler handler);

    // Answers `r`: a redirect, a 404, or the matched route's handler with
    // the path variables set on `r`.
    void serve(Response& w, Request& r) const;

    struct Route;
    // The route serve() would run for `r`, or nothing (a redirect or a 404).
    const Route* match(const Request& r) const;
    // The same, leaving the route found and its path variables on `r`, so
    // that serve() runs it without matching the request again.
    const Route* matchOnto(Request& r) const;

    struct Route {
        std::string method;
        RoutePattern pattern;
        std::string name;
        Handler handler;
    };
    const std::vector<Route>& routes() const { return routes_; }

private:
    // The place in routes_ of the route for `r`, with its match; none for a redirect or a 404.
    std::optional<std::size_t> find(const Request& r, PatternMatch& m) const;

    std::vector<Route> routes_;
};

// The standard answer for a path without a route.
void notFound(Response& w);

// Status 301 to `location`, empty body.
void redirect(Response& w, std::string_view location);

}  // namespace chainflow
