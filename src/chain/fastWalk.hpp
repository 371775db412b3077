// fastWalk: the opt-in walker for long chains. It stores the same documents,
// in the same natural order, as explore() does (exploreBlockchain.hpp), by
// the same rules (walkRecords.hpp), but fetches ahead over kept-alive
// connections in JSON-RPC batches (chainReader.hpp), decides the records of
// many blocks at once in chain order, and writes them in ordered bulk inserts
// (batchPlan.hpp), each stage on its own thread. It keeps a progress record (store/walkState.hpp), so a walk
// that was stopped at any moment goes on where its last whole batch ended,
// and a walk after a complete one takes only the blocks added since.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "chain/nodeClient.hpp"
#include "chain/walkControl.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

struct FastWalkConfig {
    std::int64_t cacheMiB = 256;            // outputs of transactions seen, for the inputs that spend them
    std::int64_t batchTransactions = 1000;  // transactions decided and written together
    std::int64_t fetchBlocks = 10;          // blocks asked for in one node batch
    std::int64_t nodeConnections = 4;       // node batches in flight
    std::int64_t retrySeconds = 180;        // how long a node or store that cannot be reached is tried again
    // The highest getblock verbosity asked for: 1 asks for every transaction on
    // its own, as explore() does; 2 takes them from the block; 3 also takes
    // the spent outputs from the block ("prevout"), which a node gives even
    // where it would not give the spent transaction itself.
    std::int64_t verbosity = 2;
};

// Walks from `genesisBlock` (or from where the progress record says) to the
// tip, storing every block above `startFromBlock` as explore() does, then
// prints the same closing lines. A node or store that stays out of reach
// longer than the retry time is a fatal log (exit status 1); the next run
// resumes. `control` may stop it early, at a height or on request, and
// hears of its progress (see walkControl.hpp); a stopped walk prints no
// closing lines.
WalkSummary exploreFast(const NodeSettings& node, const ChainStore& store, const std::string& genesisBlock,
                        std::int64_t startFromBlock, const FastWalkConfig& config, const WalkControl& control = {});

}  // namespace chainflow
