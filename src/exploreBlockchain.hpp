// exploreBlockchain: the chain walker that fills the database.
#pragma once

#include <string>

#include "nodeClient.hpp"

// Walks the chain from the block `blockHash` along the next-block links to the
// tip, storing every block above config.StartFromBlock with its transactions,
// addresses, graph and hour counters. Returns when the tip is reached.
void explore(NodeClient& client, const std::string& blockHash);
