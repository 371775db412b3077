/*
 * Keeps a walk's progress and its lease in a single database record. acquire waits until the
 * record is free and claims it, save stores progress and extends the lease, and release ends it;
 * all three go through write. The state they share is version_, which must equal the stored
 * version for a replacement to match, so acquire has to succeed before save. applyCounts and
 * fastWalkStoredHeight do not check the lease.
 */
#include "store/walkState.hpp"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/leaseOwner.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kName = "fastWalk";
constexpr auto kLeaseLookEvery = std::chrono::seconds(1);  // while another walk holds the lease

// Turns "not found" into an empty success, so callers can tell a database without a record from a
// failed read.
Result<std::optional<WalkStateModel>> readRecord(const Collection& walkState) {
    using R = Result<std::optional<WalkStateModel>>;
    Result<WalkStateModel> found = findOne<WalkStateModel>(walkState, Filter().eq("name", std::string(kName)));
    if (found.error.isNotFound()) return R::success(std::nullopt);
    if (!found.ok()) return R::failure(std::move(found.error));
    return R::success(std::move(found.value));
}

}  // namespace

WalkState::WalkState(const ChainStore& store, std::chrono::seconds leaseFor) : store_(store), leaseFor_(leaseFor) {
    owner_ = leaseOwnerName();
}

// With version_ at 4, this replaces the record only if it still has version 4, and stores 5. If
// another walk got there first nothing matches, and the read-back shows its owner: LeaseHeld.
// version_ moves only once the read-back confirms the write. `record` is a copy, so the caller's
// keeps its old owner and lease.
Error WalkState::write(WalkStateModel record, std::int64_t leaseUntilMs) {
    record.Name = kName;
    record.Version = version_ + 1;
    record.Owner = owner_;
    record.LeaseUntil = leaseUntilMs;
    const Collection& walkState = store_.walkState();
    Error e = version_ == 0 ? insertOne(walkState, record)
                            : replaceOne(walkState, Filter().eq("name", std::string(kName)).eq("version", version_),
                                         record);
    if (e.isNotFound() || e.ok()) {
        // A write whose answer was lost may have been applied: the record then
        // is ours at the next version.
        Result<std::optional<WalkStateModel>> now = readRecord(walkState);
        if (!now.ok()) return std::move(now.error);
        if (!now.value || now.value->Owner != owner_ || now.value->Version != version_ + 1)
            return Error::make(ErrorKind::LeaseHeld, "the fast walk lost its lease on the database to another walk");
        ++version_;
        return {};
    }
    return e;
}

// Looks at least once, so a patience of 0 fails on the first look at a held lease. Patience runs
// on the steady clock, which clock changes do not move; the lease uses leaseClockMs because its
// end is stored.
Result<WalkStateModel> WalkState::acquire(std::chrono::seconds patience) {
    using R = Result<WalkStateModel>;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    bool told = false;
    for (;;) {
        Result<std::optional<WalkStateModel>> found = readRecord(store_.walkState());
        if (!found.ok()) return R::failure(std::move(found.error));
        WalkStateModel record;
        if (found.value) {
            record = *found.value;
            // Any one is enough: no owner, a lease that has run out, or an owner known to be gone,
            // which saves waiting for its lease to end.
            const bool free = record.Owner.empty() || record.LeaseUntil < leaseClockMs() || leaseOwnerGone(record.Owner);
            if (!free) {
                if (std::chrono::steady_clock::now() >= giveUp)
                    return R::failure(Error::make(
                        ErrorKind::LeaseHeld, fmt::format("another fast walk ({}) holds this database", record.Owner)));
                if (!told)
                    logLine(fmt::format("another fast walk ({}) holds this database; waiting for its lease",
                                        record.Owner));
                told = true;
                std::this_thread::sleep_for(kLeaseLookEvery);
                continue;
            }
            version_ = record.Version;
        }
        Error e = write(record, leaseClockMs() + std::chrono::milliseconds(leaseFor_).count());
        if (e.kind == ErrorKind::LeaseHeld) {  // another walk was quicker
            // The next look sets the version again if there is a record; if there is none, 0 makes
            // write insert one.
            version_ = 0;
            continue;
        }
        if (!e.ok()) return R::failure(std::move(e));
        return R::success(std::move(record));
    }
}

// Saves must follow each other within leaseFor_: with 30 s, a save at 1,000 ms holds until 31,000
// ms, after which another walk may take over.
Error WalkState::save(const WalkStateModel& record) {
    return write(record, leaseClockMs() + std::chrono::milliseconds(leaseFor_).count());
}

// Writes back the progress just read with a lease end of 0, which acquire sees as run out. If this
// fails, the lease simply runs out by itself.
void WalkState::release() {
    Result<std::optional<WalkStateModel>> found = readRecord(store_.walkState());
    if (!found.ok() || !found.value || found.value->Owner != owner_) return;
    (void)write(*found.value, 0);
}

// Can be repeated after an interruption. With Before 40 and By 3, a counter at 40 is raised to 43;
// a second call reads 43, which differs from 40, and skips it. This relies on nobody else raising
// the counters meanwhile.
Error WalkState::applyCounts(const std::vector<PendingCountModel>& pending) const {
    std::vector<std::string> hours;
    for (const PendingCountModel& p : pending) hours.push_back(p.Hour);
    Result<std::vector<std::int64_t>> now = store_.hourCounts(hours);
    if (!now.ok()) return std::move(now.error);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (now.value[i] != pending[i].Before) continue;  // raised already
        if (Error e = store_.raiseHour(pending[i].Hour, pending[i].By); !e.ok()) return e;
    }
    return {};
}

Result<std::optional<std::int64_t>> fastWalkStoredHeight(const ChainStore& store) {
    using R = Result<std::optional<std::int64_t>>;
    Result<std::optional<WalkStateModel>> found = readRecord(store.walkState());
    if (!found.ok()) return R::failure(std::move(found.error));
    // A claimed record has an empty hash until progress is saved. The hash decides, as a height of
    // 0 could be a real block.
    if (!found.value || found.value->LastHash.empty()) return R::success(std::nullopt);
    return R::success(found.value->LastHeight);
}

}  // namespace chainflow
