// walkState: the fast walk's progress record, one document in the collection
// "walkState" (never one of the chain's), and the lease it holds so that two
// fast walks never write one database at once.
//
// The record names the walk (genesis block and StartFromBlock), the last block
// whose records are all stored, and the hour counter increments of the batch
// that ended there, with each counter's value before them: a counter that
// still holds its value before has not been raised yet. Every write is a
// compare-and-set on the record's version, so a walk that lost its lease
// learns it at its next write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

struct PendingCount {
    std::string hour;        // "00" to "23"
    std::int64_t before = -1;  // the counter's value before the increment; -1: it did not exist
    std::int64_t by = 0;
};

struct WalkProgressRecord {
    std::string genesis;
    std::int64_t startFromBlock = 0;
    std::string lastHash;  // empty: no block stored yet
    std::int64_t lastHeight = 0;
    std::vector<PendingCount> pending;
};

class WalkState {
public:
    // The record in `store`'s "walkState"; `leaseFor` is how long a lease lasts
    // past each write.
    WalkState(const DocumentStore& store, std::chrono::seconds leaseFor);

    // Takes the lease, waiting while another live walk holds it, at most
    // `patience`. Returns the record as found (empty when there was none).
    Result<WalkProgressRecord> acquire(std::chrono::seconds patience);
    // Writes `record` and renews the lease. BadInput when the lease was lost.
    Error save(const WalkProgressRecord& record);
    // Gives the lease up (best effort).
    void release();

    // Raises each counter of `pending` whose value is still its `before`.
    Error applyCounts(const std::vector<PendingCount>& pending) const;
    // The present value of each hour's counter (-1 when it does not exist).
    Result<std::vector<std::int64_t>> countsOf(const std::vector<std::string>& hours) const;

private:
    Error write(const WalkProgressRecord& record, std::int64_t leaseUntilMs);

    const DocumentStore& store_;
    std::chrono::seconds leaseFor_;
    std::string owner_;
    std::int64_t version_ = 0;  // of the record as last written or read; 0: none stored
};

// The height of the last block whose records a fast walk stored in full, as
// its progress record in `store` says; none when no record names a block.
Result<std::optional<std::int64_t>> fastWalkStoredHeight(const DocumentStore& store);

}  // namespace chainflow
