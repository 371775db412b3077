// basicAuth: the node's check of HTTP basic authentication.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Credentials {
    std::string user;
    std::string password;
};

enum class AuthResult {
    Unchecked,   // the node was started without credentials: anything goes
    Missing,     // no Authorization header
    Matched,
    Mismatched,  // wrong scheme, bad base64 or other credentials
};

// `header` is the Authorization value, nullopt when the request has none.
AuthResult checkBasicAuth(std::optional<std::string_view> header, const std::optional<Credentials>& expected);

// "unchecked", "missing", "matched", "mismatched".
std::string_view authResultName(AuthResult result);
