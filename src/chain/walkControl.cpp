/*
 * Counts, per peer and under one mutex, the calls now failing, and logs only when that count
 * leaves zero and when a success brings it back there.
 */
#include "chain/walkControl.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace chainflow {

OutageLog::Peer& OutageLog::of(std::string_view peer) { return peer == "node" ? node_ : database_; }

void OutageLog::failed(std::string_view peer, std::string_view text) {
    std::lock_guard lock(mutex_);
    Peer& p = of(peer);
    if (p.failing++ > 0) return;
    p.since = std::chrono::steady_clock::now();
    logLine(fmt::format("the {} cannot be reached ({}); trying again until it answers", peer, text));
}

void OutageLog::answered(std::string_view peer) {
    std::lock_guard lock(mutex_);
    Peer& p = of(peer);
    // With two calls failing, the first answer lowers the count to 1 in silence and the second
    // writes the line; an answer with none counted changes nothing.
    if (p.failing == 0 || --p.failing > 0) return;
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - p.since);
    logLine(fmt::format("the {} answers again, after {} s", peer, lasted.count()));
}

void OutageLog::abandoned(std::string_view peer) {
    std::lock_guard lock(mutex_);
    Peer& p = of(peer);
    // Reaching zero here ends the outage unlogged; the next failure opens a new one.
    if (p.failing > 0) --p.failing;
}

int OutageLog::failing(std::string_view peer) const {
    std::lock_guard lock(mutex_);
    return (peer == "node" ? node_ : database_).failing;
}

}  // namespace chainflow
