// storeLock: the reader-writer lock over the whole store. Readers share it,
// a writer holds it alone, and a waiting writer goes first: readers that
// arrive after it wait, and long reads step aside for it (ReadYield), so a
// write waits for at most one step of each running read, not for the reads.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace docstore {

class StoreLock {
public:
    // Exclusive, for writers. Readers arriving meanwhile wait behind it.
    void lock() {
        waiting_.fetch_add(1);
        std::lock_guard turn{turnstile_};
        rw_.lock();
        waiting_.fetch_sub(1);
    }
    void unlock() { rw_.unlock(); }
    // Shared, for readers. REQUIRES: the caller does not hold it already.
    void lock_shared() {
        std::lock_guard turn{turnstile_};
        rw_.lock_shared();
    }
    void unlock_shared() { rw_.unlock_shared(); }

    // True while a writer waits for the lock.
    bool writerWaiting() const { return waiting_.load(std::memory_order_relaxed) > 0; }

private:
    std::mutex turnstile_;  // held by a writer until it has the lock
    std::shared_mutex rw_;
    std::atomic<int> waiting_{0};
};

// A long read's way to let writers through: between two documents it
// checks whether a writer waits and, if so, gives the lock up until the
// writer is done. After a yield every view into stored documents and index
// runs is stale; ids stay valid while the collection is pinned.
class ReadYield {
public:
    explicit ReadYield(std::shared_lock<StoreLock>& lock) : lock_(lock) {}
    // True when the lock was given up and taken again.
    bool yieldIfWanted() {
        if (!lock_.mutex()->writerWaiting()) return false;
        lock_.unlock();
        lock_.lock();
        return true;
    }

private:
    std::shared_lock<StoreLock>& lock_;
};

}  // namespace docstore
