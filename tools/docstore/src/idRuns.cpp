/*
 * Two ways to produce the same sequence of ids, chosen once from the number of runs. With few
 * runs, a heap holds at most one pending id of each run, and every id taken out is replaced from
 * the run it came from. With more runs than kHeapRuns, all live ids are collected, sorted and made
 * unique up front, and reading only advances an index.
 */
#include "idRuns.hpp"

#include <algorithm>
#include <functional>

namespace docstore {
namespace {

// Walks over more runs than this copy them into one sorted list.
constexpr std::size_t kHeapRuns = 32;

// Index of the first entry of `run` whose id is >= `id` (dead marks ignored).
std::size_t lowerBound(const IdRun& run, std::uint32_t id) {
    // Masking the mark keeps removed entries in order, so they can steer the search. In a run 2, 5
    // (removed), 9 with id 6, the middle entry 5 moves lo to 2, then 9 moves hi to 2, and the
    // result is 2.
    std::size_t lo = 0, hi = run.size;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if ((run.at(mid) & ~kDeadId) < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

IdRunWalk::IdRunWalk(std::vector<IdRun> runs, int direction, std::optional<std::uint32_t> after)
    : runs_(std::move(runs)), ascending_(direction > 0), heads_(Later{direction > 0}) {
    if (runs_.size() > kHeapRuns) {
        flatten(after);
        return;
    }
    pos_.resize(runs_.size());
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const IdRun& run = runs_[r];
        if (ascending_) {
            pos_[r] = after ? static_cast<std::ptrdiff_t>(lowerBound(run, *after + 1)) : 0;
        } else {
            // The entry before the lower bound is the largest id below the given one. When there
            // is none, or the run is empty, the position is -1, which push() takes as the end.
            pos_[r] = after ? static_cast<std::ptrdiff_t>(lowerBound(run, *after)) - 1
                            : static_cast<std::ptrdiff_t>(run.size) - 1;
        }
        push(r);
    }
}

// Puts the run's next live entry on the heap, skipping removed ones.
void IdRunWalk::push(std::size_t r) {
    const IdRun& run = runs_[r];
    std::ptrdiff_t& p = pos_[r];
    while (p >= 0 && static_cast<std::size_t>(p) < run.size) {
        const std::uint32_t id = run.at(static_cast<std::size_t>(p));
        p += ascending_ ? 1 : -1;
        if (!(id & kDeadId)) {
            heads_.push(Head{id, r});
            return;
        }
    }
}

void IdRunWalk::flatten(std::optional<std::uint32_t> after) {
    flat_ = true;
    std::size_t total = 0;
    for (const IdRun& run : runs_) total += run.size;
    ids_.reserve(total);
    for (const IdRun& run : runs_) {
        std::size_t from = 0, to = run.size;
        if (after) {
            if (ascending_)
                from = lowerBound(run, *after + 1);
            else
                to = lowerBound(run, *after);
        }
        for (std::size_t i = from; i < to; ++i)
            if (const std::uint32_t id = run.at(i); !(id & kDeadId)) ids_.push_back(id);
    }
    if (ascending_)
        std::sort(ids_.begin(), ids_.end());
    else
        std::sort(ids_.begin(), ids_.end(), std::greater<>{});
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    runs_ = {};
}

std::optional<std::uint32_t> IdRunWalk::next() {
    if (flat_) {
        if (next_ >= ids_.size()) return std::nullopt;
        return ids_[next_++];
    }
    while (!heads_.empty()) {
        const Head h = heads_.top();
        heads_.pop();
        // Refilling from the same run before returning keeps the heap's top the next id of the
        // whole union.
        push(h.run);
        // Equal ids leave the heap one after another, so comparing with the last id returned is
        // enough.
        if (last_ && *last_ == h.id) continue;  // the same id from another run
        last_ = h.id;
        return h.id;
    }
    return std::nullopt;
}

}  // namespace docstore
