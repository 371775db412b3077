// nodeHttp: what both node clients put in their HTTP requests.
#pragma once

#include <string>
#include <string_view>

namespace chainflow {

// The value of an Authorization header for basic auth: "Basic " and the
// base64 of "user:pass".
std::string basicAuthorization(std::string_view user, std::string_view pass);

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" split at its last colon; brackets around an IPv6 host dropped;
// an empty port is HTTP's default, 80.
HostPort splitAddress(const std::string& address);

}  // namespace chainflow
