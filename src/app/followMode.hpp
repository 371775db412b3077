// followMode: "walkMode": "follow": the fast walk while the servers serve,
// then round after round the blocks that have enough confirmations, with the
// node's outages waited out and every step reported to the ServiceState.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/serviceState.hpp"
#include "base/stopSignal.hpp"
#include "chain/fastWalk.hpp"
#include "chain/nodeClient.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

struct FollowSettings {
    NodeSettings node;
    std::string genesisBlock;
    std::int64_t startFromBlock = 0;
    FastWalkConfig walk;
    std::chrono::milliseconds poll{10'000};
    std::int64_t confirmations = 3;
    // After each round that stored blocks (the entity grouping).
    std::function<void()> afterStoring{};
};

// Walks and follows the tip until `stop` is requested, then returns with the
// walk's lease released. The first round that reaches the tip writes the
// closing lines of an exploration; each later round that stores blocks, one
// run-log line.
void followTip(const FollowSettings& settings, const ChainStore& store, ServiceState& service,
               const StopSignal& stop);

}  // namespace chainflow
