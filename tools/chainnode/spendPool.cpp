#include "spendPool.hpp"

#include <algorithm>
#include <iterator>

namespace {

constexpr std::uint64_t kRecentWindowOutputs = 32;  // Recent: "the newest few"
constexpr std::uint64_t kYoungBlocks = 10;
constexpr std::uint64_t kOldBlocks = 1000;

// An age in [lo, hi) spread evenly over its doublings (lo, 2 lo, 4 lo, ...), so
// each doubling of age is as likely as the one before: a long tail. hi > lo > 0.
std::uint64_t doublingsBetween(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t doublings = 0;
    for (std::uint64_t at = lo; at < hi; at *= 2) ++doublings;
    const std::uint64_t start = lo << rng.below(doublings);
    const std::uint64_t end = std::min(hi, 2 * start);
    return start + rng.below(end - start);
}

}  // namespace

void SpendPool::add(GenInput output, std::uint64_t height) {
    ++size_;
    if (ages_ == SpendAges::Recent) {
        recent_.push_back(output);
        return;
    }
    if (byHeight_.size() <= height) byHeight_.resize(height + 1);
    if (byHeight_[height].empty()) heldHeights_.insert(height);
    byHeight_[height].push_back(output);
}

std::uint64_t SpendPool::drawAge(Rng& rng, std::uint64_t height) {
    const std::uint64_t r = rng.below(100);
    if (r < 50) return rng.below(kYoungBlocks);
    if (r < 75) return doublingsBetween(rng, kYoungBlocks, kOldBlocks);
    if (height <= kOldBlocks) return height;  // nothing that old yet: the oldest there is
    return doublingsBetween(rng, kOldBlocks, height + 1);
}

GenInput SpendPool::take(Rng& rng, std::uint64_t height) {
    --size_;
    if (ages_ == SpendAges::Recent) {
        std::size_t at;
        if (rng.below(2) == 0) {
            at = recent_.size() - 1 - rng.below(std::min<std::size_t>(recent_.size(), kRecentWindowOutputs));
        } else {
            at = rng.below(recent_.size());
        }
        const GenInput taken = recent_[at];
        recent_[at] = recent_.back();
        recent_.pop_back();
        return taken;
    }
    // The block of that age, or the nearest younger one that has outputs left, else the newest that has.
    const std::uint64_t age = drawAge(rng, height);
    auto held = heldHeights_.lower_bound(age <= height ? height - age : 0);
    if (held == heldHeights_.end()) held = std::prev(held);
    std::vector<GenInput>& bucket = byHeight_[*held];
    const std::size_t at = rng.below(bucket.size());
    const GenInput taken = bucket[at];
    bucket[at] = bucket.back();
    bucket.pop_back();
    if (bucket.empty()) {
        heldHeights_.erase(held);
        bucket.shrink_to_fit();
    }
    return taken;
}
