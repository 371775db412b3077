/*
 * Keeps open cursors in a map under one mutex and passes their ownership in and out. checkout
 * removes the entry from the map and checkin puts it back under the same id, so between the two a
 * cursor can be neither swept nor killed, and kill reports it as unknown. Expiry has no thread of
 * its own: add triggers the sweep, at most once per kSweepInterval.
 */
#include "cursor.hpp"

#include <random>

namespace docstore {
namespace {

constexpr auto kIdleTimeout = std::chrono::minutes{10};
constexpr auto kSweepInterval = std::chrono::seconds{60};

}  // namespace

void CursorRegistry::sweepLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSweep_ < kSweepInterval) return;
    lastSweep_ = now;
    std::erase_if(cursors_, [&](const auto& entry) {
        return !entry.second->noTimeout && now - entry.second->lastUse > kIdleTimeout;
    });
}

std::int64_t CursorRegistry::add(std::unique_ptr<Cursor> c) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    c->lastUse = std::chrono::steady_clock::now();
    std::lock_guard lock{m_};
    sweepLocked();
    for (;;) {
        // The shift clears the sign bit, so the id cannot be negative; 0 and ids present in the
        // map are drawn again.
        const auto id = static_cast<std::int64_t>(gen() >> 1);
        if (id == 0 || cursors_.count(id)) continue;
        cursors_.emplace(id, std::move(c));
        return id;
    }
}

std::unique_ptr<Cursor> CursorRegistry::checkout(std::int64_t id) {
    std::unique_ptr<Cursor> c;
    {
        std::lock_guard lock{m_};
        auto it = cursors_.find(id);
        if (it == cursors_.end()) return nullptr;
        c = std::move(it->second);
        cursors_.erase(it);
    }
    c->lastUse = std::chrono::steady_clock::now();
    return c;
}

void CursorRegistry::checkin(std::int64_t id, std::unique_ptr<Cursor> c) {
    c->lastUse = std::chrono::steady_clock::now();
    std::lock_guard lock{m_};
    cursors_.emplace(id, std::move(c));
}

bool CursorRegistry::kill(std::int64_t id) {
    // Declared before the lock so that it is destroyed after the mutex is released: the cursor's
    // destructor, which unpins its collection, then runs without holding up other requests.
    std::unique_ptr<Cursor> dead;
    std::lock_guard lock{m_};
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return false;
    dead = std::move(it->second);
    cursors_.erase(it);
    return true;
}

}  // namespace docstore
