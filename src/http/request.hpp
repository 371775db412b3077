// request: one HTTP request as the handlers see it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/urlPath.hpp"

namespace chainflow {

namespace http = boost::beast::http;

class Router;

// What a handler may read of a request. Built by the connection loop once the
// request has been read; the router adds the path variables before the
// route's handler runs. Read-only for handlers.
class Request {
public:
    Request(http::request<http::string_body> message, RequestTarget target, std::string remoteAddress);

    // The method exactly as sent ("GET"; "get" stays "get").
    std::string_view method() const { return message_.method_string(); }
    // The request target exactly as received on the request line: path and query, not decoded.
    std::string_view target() const { return message_.target(); }
    // The percent-decoded path: "/address/network/a%2Fb" gives "/address/network/a/b".
    const std::string& path() const { return target_.path; }
    const RequestTarget& parsedTarget() const { return target_; }
    // The peer as the connection reports it: "127.0.0.1:54321" or "[::1]:54321".
    const std::string& remoteAddress() const { return remoteAddress_; }
    // The first value of header `name` (any case), "" when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The value of the route's path variable `name` ("address"), "" when the route has none.
    std::string_view var(std::string_view name) const;

    void setVars(std::vector<std::pair<std::string, std::string>> vars) { vars_ = std::move(vars); }

    // Set by a router that matched the request before serving it: the route's
    // place in the table of `router`, which then runs it without matching again.
    void setRouteFound(const Router* router, std::size_t index) {
        routedBy_ = router;
        routeIndex_ = index;
    }
    std::optional<std::size_t> routeFound(const Router* router) const {
        if (routedBy_ != router || !router) return std::nullopt;
        return routeIndex_;
    }

private:
    http::request<http::string_body> message_;
    RequestTarget target_;
    std::string remoteAddress_;
    std::vector<std::pair<std::string, std::string>> vars_;
    const Router* routedBy_ = nullptr;
    std::size_t routeIndex_ = 0;
};

}  // namespace chainflow
