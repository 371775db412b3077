#include "app/serverLimits.hpp"

#include <chrono>

namespace chainflow {

ConnectionLimits connectionLimits(const Config& settings) {
    ConnectionLimits limits;
    if (settings.HttpRequestTimeoutSeconds >= 0)
        limits.requestTimeout = std::chrono::seconds(settings.HttpRequestTimeoutSeconds);
    if (settings.HttpIdleTimeoutSeconds >= 0) limits.idleTimeout = std::chrono::seconds(settings.HttpIdleTimeoutSeconds);
    if (settings.HttpMaxConnections >= 0) limits.maxConnections = static_cast<std::size_t>(settings.HttpMaxConnections);
    return limits;
}

}  // namespace chainflow
