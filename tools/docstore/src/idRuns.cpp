#include "idRuns.hpp"

namespace docstore {
namespace {

// Index of the first entry of `run` whose id is >= `id` (dead marks ignored).
std::size_t lowerBound(const IdRun& run, std::uint32_t id) {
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
    pos_.resize(runs_.size());
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const IdRun& run = runs_[r];
        if (ascending_) {
            pos_[r] = after ? static_cast<std::ptrdiff_t>(lowerBound(run, *after + 1)) : 0;
        } else {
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

std::optional<std::uint32_t> IdRunWalk::next() {
    while (!heads_.empty()) {
        const Head h = heads_.top();
        heads_.pop();
        push(h.run);
        if (last_ && *last_ == h.id) continue;  // the same id from another run
        last_ = h.id;
        return h.id;
    }
    return std::nullopt;
}

}  // namespace docstore
