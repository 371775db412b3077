#include "app/serverLimits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace chainflow {

ConnectionLimits connectionLimits(const Config& settings) {
    ConnectionLimits limits;
    if (settings.HttpRequestTimeoutSeconds >= 0)
        limits.requestTimeout = std::chrono::seconds(settings.HttpRequestTimeoutSeconds);
    if (settings.HttpIdleTimeoutSeconds >= 0) limits.idleTimeout = std::chrono::seconds(settings.HttpIdleTimeoutSeconds);
    if (settings.HttpMaxConnections >= 0) limits.maxConnections = static_cast<std::size_t>(settings.HttpMaxConnections);
    return limits;
}

ApiPools apiPools(const Config& settings) {
    ApiPools pools;
    if (settings.HttpHeavyWorkers > 0) pools.heavyWorkers = static_cast<std::size_t>(settings.HttpHeavyWorkers);
    if (settings.HttpHeavyQueue >= 0) pools.heavyQueue = static_cast<std::size_t>(settings.HttpHeavyQueue);
    return pools;
}

void raiseOpenFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
}

void mapLargeBlocksApart() {
    // A fixed threshold: glibc would otherwise raise it after each large
    // free, up to 32 MiB.
    constexpr int kMapOwnBytes = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kMapOwnBytes);
}

void returnFreedMemory() {
    // Large blocks are mapped apart, and more than 16 MiB free at a heap's
    // top is given back at once.
    constexpr int kTrimTopBytes = 16 << 20;
    mapLargeBlocksApart();
    mallopt(M_TRIM_THRESHOLD, kTrimTopBytes);
    // Fewer heaps than glibc's eight per core: the threads of a request's
    // reads come and go, and every heap they leave holds free pages that
    // live blocks around them keep from being returned.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

}  // namespace chainflow
