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
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

class WalkState {
public:
    // The record in `store`'s "walkState"; `leaseFor` is how long a lease
    // lasts past each write.
    WalkState(const ChainStore& store, std::chrono::seconds leaseFor);

    // Takes the lease, waiting while another live walk holds it, at most
    // `patience` (then LeaseHeld). Returns the record as found (all empty
    // when there was none).
    Result<WalkStateModel> acquire(std::chrono::seconds patience);
    // Writes the progress of `record` (its name, version, owner and lease are
    // this walk's own) and renews the lease. LeaseHeld when the lease was lost.
    Error save(const WalkStateModel& record);
    // Gives the lease up (best effort).
    void release();

    // Raises each counter of `pending` whose value is still its Before.
    Error applyCounts(const std::vector<PendingCountModel>& pending) const;

private:
    Error write(WalkStateModel record, std::int64_t leaseUntilMs);

    const ChainStore& store_;
    std::chrono::seconds leaseFor_;
    std::string owner_;
    std::int64_t version_ = 0;  // of the record as last written or read; 0: none stored
};

// The height of the last block whose records a fast walk stored in full, as
// its progress record in `store` says; none when no record names a block.
Result<std::optional<std::int64_t>> fastWalkStoredHeight(const ChainStore& store);

}  // namespace chainflow
