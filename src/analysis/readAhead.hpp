// readAhead: the reads of a tree's walk in the order it reaches values. When
// the walk looks beyond an edge whose far end is not read yet, that value is
// read in one batch with the values the walk is likely to look at next: the
// far ends not read yet of the values read last, the latest read first, so
// the batch follows the walk's depth-first order as far as what is read can
// tell it.
//
// Without a limit a batch holds up to kMostBatch values, so a whole tree
// costs about as many batches as it has levels. A walk that stops after
// `maxEdges` edges reads ahead only as far as a cut could still pay for: a
// batch holds at most as many values as the walk has looked at or a
// sixteenth of maxEdges (kLeastAhead at least); the values read and not looked
// at yet are at most as many as the edges the walk may still gather (or
// kLeastAhead). Once the edges read of values it has not stepped into pass
// maxEdges and twice the edges gathered, a batch holds the value looked at and
// as many more as its pace: one at first, doubled after a batch that brought
// at most a quarter of what 2 maxEdges still leaves to such edges, halved
// after one that brought more than half of it, so the batches of a long
// stretch past that point grow with the log of its length rather than one a
// value; past 2 maxEdges a batch is the one value looked at. A tree cut at
// maxEdges = N thus reads the edges and nodes of at most N + kLeastAhead + 1
// values, plus one for each edge it looks at twice, and beyond the edges of
// the values it steps into, at most 2N edges and one batch's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/graphReads.hpp"
#include "analysis/treeTexts.hpp"

namespace chainflow {

class ReadAhead {
public:
    static constexpr std::size_t kLeastAhead = 64;
    static constexpr std::size_t kMostBatch = GraphReads::kValuesPerPiece * GraphReads::kMostPieces * 16;

    // `steps`: a step of this depth does not step on, 0: no limit;
    // `maxEdges`: the most edges the walk gathers, 0: no limit.
    ReadAhead(GraphReads& reads, TreeDirection direction, std::int64_t steps, std::int64_t maxEdges);

    // The reads of `value`, whose step would have depth `depth` (the
    // address's is 1), when the walk has gathered `gathered` edges so far.
    const ValueReads& edgesOf(std::uint32_t value, std::int64_t depth, std::size_t gathered);

    // edgesOf() of a value the walk steps into.
    const ValueReads& stepInto(std::uint32_t value, std::int64_t depth, std::size_t gathered);

private:
    // A value read whose far ends are not all asked for yet.
    struct Unasked {
        const ValueReads* reads;
        std::size_t next;  // its first edge whose far end is not asked for
        std::int64_t depth;
    };

    bool stepsOn(std::int64_t depth) const { return steps_ <= 0 || depth <= steps_; }
    std::size_t room(std::size_t gathered) const;
    // Whether the edges read of values not stepped into pass maxEdges and twice `gathered`.
    bool pastAhead(std::size_t gathered) const;
    void setPace(std::size_t broughtEdges);

    GraphReads& reads_;
    TreeDirection direction_;
    std::int64_t steps_;
    std::int64_t maxEdges_;
    TextFlags asked_;     // the values read or being read
    TextFlags looked_;    // the values the walk has looked at
    TextFlags stepped_;   // the values the walk has stepped into
    std::size_t askedCount_ = 0, lookedCount_ = 0;
    std::size_t readEdges_ = 0, steppedEdges_ = 0;  // of the values read, and of those stepped into
    std::size_t pace_ = 1;  // values a batch reads beyond the one looked at, past the edges gathered
    std::vector<Unasked> unasked_;  // the latest read on top
    std::vector<std::uint32_t> batch_;
    std::vector<std::int64_t> batchDepths_;
};

}  // namespace chainflow
