/*
 * Keeps a sorted set of ids in two ascending vectors, main_ and side_. A removal inside main_ only
 * sets the kDeadId bit, which seek() ignores, so the order holds with marked entries in place.
 * add() revives a marked entry if it finds one, remove() keeps head_ and the tail of main_ off
 * marked entries, and sweep() and mergeSide() tidy up once marks or side entries grow too many.
 */
#include "postingList.hpp"

#include <algorithm>

namespace docstore {
namespace {

constexpr std::size_t kMinSideRun = 32;

bool liveId(std::uint32_t x) { return (x & kDeadId) == 0; }

// Position of the first entry >= id in an ascending run, dead marks ignored.
std::vector<std::uint32_t>::iterator seek(std::vector<std::uint32_t>& v, std::uint32_t id) {
    return std::lower_bound(v.begin(), v.end(), id, [](std::uint32_t a, std::uint32_t b) { return (a & ~kDeadId) < b; });
}

}  // namespace

void PostingList::add(std::uint32_t id) {
    if (main_.empty() || (main_.back() & ~kDeadId) < id) {
        main_.push_back(id);
        return;
    }
    auto at = seek(main_, id);
    if (at != main_.end() && (*at & ~kDeadId) == id) {
        *at = id;  // was removed; live again in its place
        --dead_;
        // The revived entry may lie before head_, where first() and appendRuns() would miss it.
        head_ = std::min(head_, static_cast<std::size_t>(at - main_.begin()));
        return;
    }
    side_.insert(std::lower_bound(side_.begin(), side_.end(), id), id);
    std::size_t limit = kMinSideRun;
    while (limit * limit < main_.size()) limit *= 2;
    // limit doubles from 32 until its square reaches the size of main_: 10000 entries give 128, so
    // the 129th side entry triggers the merge.
    if (side_.size() > limit) mergeSide();
}

bool PostingList::remove(std::uint32_t id) {
    auto at = seek(main_, id);
    if (at != main_.end() && *at == id) {
        if (at + 1 == main_.end()) {
            main_.pop_back();
        } else {
            *at |= kDeadId;
            ++dead_;
        }
        while (!main_.empty() && !liveId(main_.back())) {
            main_.pop_back();
            --dead_;
        }
        while (head_ < main_.size() && !liveId(main_[head_])) ++head_;
        // Popping the tail may have left head_ past the end.
        head_ = std::min(head_, main_.size());
        // Sweeps once more than half the entries are marked, 6 of 10 but not 5, which spreads its
        // cost over many removals.
        if (dead_ * 2 > main_.size()) sweep();
        return true;
    }
    auto s = std::lower_bound(side_.begin(), side_.end(), id);
    if (s == side_.end() || *s != id) return false;
    side_.erase(s);
    return true;
}

std::uint32_t PostingList::first() const {
    std::uint32_t best = side_.empty() ? UINT32_MAX : side_.front();
    for (std::size_t i = head_; i < main_.size(); ++i)
        if (liveId(main_[i])) return std::min(best, main_[i]);
    return best;
}

void PostingList::appendRuns(std::vector<IdRun>& out) const {
    if (head_ < main_.size()) out.push_back(IdRun{main_.data() + head_, main_.size() - head_, 0});
    if (!side_.empty()) out.push_back(IdRun{side_.data(), side_.size(), 0});
}

void PostingList::sweep() {
    std::erase_if(main_, [](std::uint32_t x) { return !liveId(x); });
    dead_ = 0;
    head_ = 0;
}

void PostingList::mergeSide() {
    // Marks must go first: std::merge compares raw numbers, and a marked id would be out of order.
    sweep();
    std::vector<std::uint32_t> merged;
    merged.reserve(main_.size() + side_.size());
    std::merge(main_.begin(), main_.end(), side_.begin(), side_.end(), std::back_inserter(merged));
    main_ = std::move(merged);
    side_.clear();
}

void PostingList::renumber(const std::vector<std::uint32_t>& newIds) {
    mergeSide();
    // After the merge no entry carries a mark, so each can index newIds. Nothing is sorted again,
    // so newIds must preserve the ids' order.
    for (std::uint32_t& id : main_) id = newIds[id];
}

void PostingList::clear() {
    main_ = {};
    side_ = {};
    dead_ = 0;
    head_ = 0;
}

}  // namespace docstore
