// batchPlan: the fast walk's decisions and writes. For a batch of blocks in
// chain order it asks the store which keys it holds (in batched lookups),
// decides every record as the standard walk would (chain/walkRecords.hpp:
// the first record of a key wins, an edge offered again with other "arrows"
// is rewritten), and stores the decided documents in one ordered bulk insert
// per collection.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/textSet.hpp"
#include "chain/walkBlock.hpp"
#include "store/chainStore.hpp"
#include "store/recordBatch.hpp"

namespace chainflow {

// The keys of the records a batch adds, kept while its documents may not be
// written yet, so that a batch decided meanwhile counts them as stored.
struct BatchKeys {
    TextSet blocks, txs, addresses, nodes;
};

// What the store held of a batch's keys when it was asked.
struct StoredKeys : BatchKeys {
    std::unordered_map<std::string, std::string> edgeArrows;  // edge identity (edgeKey) to its "arrows"
};

// The documents one batch of blocks adds, in the order the walk would store them.
struct BatchPlan {
    RecordBatch<BlockModel> blocks;
    RecordBatch<TxModel> txs;
    RecordBatch<AddressModel> addresses;
    RecordBatch<NodeModel> nodes;
    RecordBatch<EdgeModel> edges;
    std::vector<EdgeModel> rewrites;  // stored edges whose "arrows" differs
    std::vector<std::pair<std::string, std::int64_t>> hours;  // summed increments, in order of first count
    std::int64_t transactions = 0;  // handled: every one after the first of each block above StartFromBlock
    BatchKeys keys;
};

class BatchWriter {
public:
    BatchWriter(const ChainStore& store, std::int64_t startFromBlock) : store_(store), startFromBlock_(startFromBlock) {}

    // What the store holds of the keys the batch may store, asked in five
    // lookups side by side.
    Error lookUp(const std::vector<WalkBlock>& blocks, StoredKeys& out) const;
    // Decides every record of the batch, given what the store held (`stored`)
    // and the keys of `earlier` batches, which may not be written yet.
    void decide(const std::vector<WalkBlock>& blocks, StoredKeys stored, const std::vector<const BatchKeys*>& earlier,
                BatchPlan& out) const;
    // lookUp() and decide() in one, with no earlier batches.
    Error plan(const std::vector<WalkBlock>& blocks, BatchPlan& out) const;
    // Stores the plan's documents, each collection's in one ordered bulk
    // insert, the collections side by side, then its rewrites. A failed insert
    // ends it once the others have ended; of several failures the first
    // collection's (blocks, txs, addresses, nodes, edges) is returned.
    Error writeRecords(const BatchPlan& plan) const;

private:
    const ChainStore& store_;
    std::int64_t startFromBlock_;
};

}  // namespace chainflow
