/*
 * Cuts the port off a connection's remote address and compares the remaining text with the blocked
 * and allowed lists, answering a refused client with the refusal line.
 */
#include "api/ipFilter.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace chainflow {

std::string requestIP(std::string_view remoteAddress) {
    if (!remoteAddress.empty() && remoteAddress.front() == '[') {
        const size_t close = remoteAddress.find(']');
        if (close != std::string_view::npos) return std::string(remoteAddress.substr(1, close - 1));
    }
    // Cuts at the last colon; an address without one is kept whole, as rfind then gives npos.
    return std::string(remoteAddress.substr(0, remoteAddress.rfind(':')));
}

bool isRefused(std::string_view reqIP, const std::vector<std::string>& allowed,
               const std::vector<std::string>& blocked) {
    const auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), reqIP) != list.end();
    };
    // Asked first, so an IP in both lists is refused.
    if (listed(blocked)) return true;
    return !allowed.empty() && !listed(allowed);
}

bool refusesClient(const ClientFilter& clients, Response& w, const Request& r) {
    consoleLine(r.remoteAddress());
    if (!isRefused(requestIP(r.remoteAddress()), clients.allowed, clients.blocked)) return false;
    w.write(kRefusalLine);
    return true;
}

}  // namespace chainflow
