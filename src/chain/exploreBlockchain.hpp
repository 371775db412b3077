// exploreBlockchain: the chain walker that fills the database.
#pragma once

#include <cstdint>
#include <string>

#include "chain/nodeClient.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

// Walks the chain from the block `blockHash` along the next-block links to the
// tip, storing every block above `startFromBlock` with its transactions,
// addresses, graph and hour counters (chain/walkRecords.hpp). Returns when the
// walk ends: at the tip, or before a block that cannot be read or would be
// walked out of sequence (one run-log line); prints the closing lines either way.
void explore(NodeClient& client, const ChainStore& store, const std::string& blockHash, std::int64_t startFromBlock);

}  // namespace chainflow
