#include "analysis/readAhead.hpp"

#include <algorithm>

namespace chainflow {

ReadAhead::ReadAhead(GraphReads& reads, TreeDirection direction, std::int64_t steps, std::int64_t maxEdges)
    : reads_(reads), direction_(direction), steps_(steps), maxEdges_(maxEdges) {}

// How many values a batch may read beyond the one the walk looks at.
std::size_t ReadAhead::room(std::size_t gathered) const {
    if (maxEdges_ <= 0) return kMostBatch - 1;
    const auto allowed = static_cast<std::size_t>(maxEdges_);
    // A batch as large as what the walk has looked at so far, or a sixteenth of maxEdges.
    std::size_t most = std::clamp(std::max(lookedCount_, allowed / 16), kLeastAhead, kMostBatch) - 1;
    // Read and not looked at yet: at most as many as the walk may still gather.
    const std::size_t ahead = askedCount_ - lookedCount_;
    const std::size_t left = gathered < allowed ? allowed - gathered : 0;
    most = std::min(most, std::max(left > ahead ? left - ahead : 0, std::min(left, kLeastAhead)));
    // The edges read of values not stepped into: past maxEdges and twice the
    // edges gathered, a batch holds as many values as its pace allows, none
    // once they pass twice maxEdges.
    if (pastAhead(gathered)) most = readEdges_ - steppedEdges_ < 2 * allowed ? std::min(most, pace_) : 0;
    return most;
}

bool ReadAhead::pastAhead(std::size_t gathered) const {
    return maxEdges_ > 0 && readEdges_ - steppedEdges_ > std::max(2 * gathered, static_cast<std::size_t>(maxEdges_));
}

// Past the edges gathered, the next batch doubles while the last brought less
// than a quarter of what twice maxEdges still allows, and halves once it
// brought more than half of it.
void ReadAhead::setPace(std::size_t broughtEdges) {
    const std::size_t allowed = 2 * static_cast<std::size_t>(maxEdges_);
    const std::size_t unstepped = readEdges_ - steppedEdges_;
    const std::size_t left = allowed > unstepped ? allowed - unstepped : 0;
    if (broughtEdges <= left / 4)
        pace_ = std::min(2 * pace_, kMostBatch - 1);
    else if (broughtEdges > left / 2)
        pace_ = std::max<std::size_t>(pace_ / 2, 1);
}

const ValueReads& ReadAhead::stepInto(std::uint32_t value, std::int64_t depth, std::size_t gathered) {
    const ValueReads& read = edgesOf(value, depth, gathered);
    if (stepped_.set(value)) steppedEdges_ += read.edgeCount;
    return read;
}

const ValueReads& ReadAhead::edgesOf(std::uint32_t value, std::int64_t depth, std::size_t gathered) {
    if (looked_.set(value)) ++lookedCount_;
    if (asked_.test(value)) return reads_.edgesOf(value);

    batch_.assign(1, value);
    batchDepths_.assign(1, depth);
    (void)asked_.set(value);
    const std::size_t most = 1 + room(gathered);
    const bool paced = pastAhead(gathered);
    while (batch_.size() < most && !unasked_.empty()) {
        Unasked& top = unasked_.back();
        if (top.next == top.reads->edgeCount) {
            unasked_.pop_back();
            continue;
        }
        const std::uint32_t far = farEnd(top.reads->edges[top.next++], direction_);
        if (!asked_.set(far)) continue;
        batch_.push_back(far);
        batchDepths_.push_back(top.depth + 1);
    }
    askedCount_ += batch_.size();
    (void)reads_.read(batch_);
    // The far ends of the first value of the batch are the likeliest next.
    std::size_t brought = 0;  // the edges of the values beyond the one looked at
    for (std::size_t i = batch_.size(); i-- > 0;) {
        const ValueReads& read = reads_.edgesOf(batch_[i]);
        readEdges_ += read.edgeCount;
        if (i > 0) brought += read.edgeCount;
        if (read.edgeCount > 0 && stepsOn(batchDepths_[i])) unasked_.push_back(Unasked{&read, 0, batchDepths_[i]});
    }
    if (paced && batch_.size() > 1) setPace(brought);
    return reads_.edgesOf(value);
}

}  // namespace chainflow
