// exploreBlockchain: the chain walker that fills the database.
#pragma once

#include <cstdint>
#include <string>

#include "chain/nodeClient.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

// Walks the chain from the block `blockHash` along the next-block links to the
// tip, storing every block above `startFromBlock` with its transactions,
// addresses, graph and hour counters. Returns when the tip is reached.
void explore(NodeClient& client, const ChainStore& store, const std::string& blockHash, std::int64_t startFromBlock);

}  // namespace chainflow
