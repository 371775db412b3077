// ipFilter: the request filter every endpoint but Index applies first (refusesClient).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace chainflow {

// The refusal a filtered-out client gets as its whole body.
constexpr std::string_view kRefusalLine = "ip not allowed to post images\n";

// The clients the API refuses: everyone in `blocked`, and when `allowed` is not
// empty, everyone not in it.
struct ClientFilter {
    std::vector<std::string> allowed;
    std::vector<std::string> blocked;
};

// Prints the remote address as a console line, then decides by `clients`'
// lists. Returns true when the request is refused: the
// refusal line is then written to `w` and the handler must stop at once
// (`if (refusesClient(clients, w, r)) return;`). Returns false, writing nothing, when the
// request may be served.
bool refusesClient(const ClientFilter& clients, Response& w, const Request& r);

// The client's IP of a remote address as the connection reports it:
// "127.0.0.1:54321" gives "127.0.0.1", "[::1]:54321" gives "::1".
std::string requestIP(std::string_view remoteAddress);

// Refused when `reqIP` equals an entry of `blocked`, or when `allowed` is not
// empty and `reqIP` equals none of its entries. Exact text comparison.
bool isRefused(std::string_view reqIP, const std::vector<std::string>& allowed,
               const std::vector<std::string>& blocked);

}  // namespace chainflow
