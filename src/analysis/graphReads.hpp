// graphReads: what the store holds of one tree's values, read in batches: a
// level at a time, or the values a caller names; the edges of every value of a
// batch and their nodes, each by $in queries, which a large batch splits into
// pieces read at once on threads of their own. Documents are decoded by the
// record layer's rules (store/bsonRecord.hpp), their texts numbered in one
// TreeTexts.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/treeRecords.hpp"
#include "analysis/treeTexts.hpp"
#include "base/errors.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

// What the reads of the store say of one value, as the lookups of one step
// would have found it on their own.
struct ValueReads {
    std::uint32_t value = 0;  // its text
    std::size_t level = 0;  // one more than the value's whose edges it was first met on
    // The read of all its edges: in natural order, up to the first document
    // that cannot be read or the failure that ended the read (`edgesError`).
    const TreeEdge* edges = nullptr;
    std::size_t edgeCount = 0;
    Error edgesError;
    bool edgesEnded = false;
    // The read of one edge, the check: the first of `edges`, or when there is
    // none, this failure.
    Error firstError = Error::notFound();
    bool firstSeen = false;
    // The read of its node: the first document with its "id", or nodeError.
    enum class NodeRead { Pending, Found, Failed } nodeRead = NodeRead::Pending;
    TreeNode node;
    Error nodeError;
};

// The store's answers for the values of one tree, read a level at a time:
// level 0 is the address, level k+1 the far ends of the edges of level k not
// met before. A value's edges are needed only once a step at most one level
// nearer has read its own, so edgesOf() reads a level only when a walk first
// looks beyond the last one read, and a tree cut short by its limits reads
// at most one level beyond where it stopped. The edges of a batch are
// put in order by value in one pass. A failed piece ends its batch's read
// there. A caller that knows better which values it needs next reads them
// itself (read()); edgesOf() then finds them read.
class GraphReads {
public:
    // A batch of at least this many values is read in pieces at once, on
    // threads of their own, edges and nodes alike; a smaller one on the
    // calling thread. A batch has at most kMostPieces pieces.
    static constexpr std::size_t kValuesPerPiece = 256;
    static constexpr std::size_t kMostPieces = 16;

    GraphReads(const ChainStore& store, TreeDirection direction, std::string_view address);

    TreeTexts& texts() { return texts_; }

    // The reads of `value` (a number of texts()), reading the levels up to
    // its own first when they are not read yet; a value not reachable from
    // the address gets a level of its own. Stable for the life of the reads.
    const ValueReads& edgesOf(std::uint32_t value);

    // Reads, in one batch, those of `values` (numbers of texts()) not read yet,
    // in this order; returns how many that was.
    std::size_t read(const std::vector<std::uint32_t>& values);

    // How many levels have been read so far.
    std::size_t levelsRead() const { return edgeLevelsRead_; }

    // The documents of one $in query of a level, parsed (graphReads.cpp).
    template <class Views>
    struct PieceRead;

private:
    std::uint32_t indexOf(std::uint32_t value) const {
        return value < indexOfText_.size() ? indexOfText_[value] : TreeTexts::kNone;
    }
    void add(std::uint32_t value, std::size_t level);
    void addToNewLevel(std::uint32_t value);
    std::uint32_t inBatch(std::string_view text) const;

    void readLevel(std::size_t level);
    void readBatch(const std::vector<std::uint32_t>& batch);
    void takeEdges(const std::vector<std::uint32_t>& batch, const char* key,
                   const std::vector<PieceRead<EdgeViews>>& pieces);
    void takeNodes(const std::vector<std::uint32_t>& batch, const std::vector<PieceRead<NodeViews>>& pieces);

    const ChainStore& store_;
    TreeDirection direction_;
    TreeTexts texts_;
    std::deque<ValueReads> values_;                // in the order met
    std::vector<std::uint32_t> indexOfText_;        // index in values_ by text, kNone for none
    std::vector<std::uint32_t> slotOf_;             // by index in values_: its place in the batch read, or kNone
    std::vector<std::vector<std::uint32_t>> levels_;  // indices in values_ of each level's values, in the order met
    std::deque<std::vector<TreeEdge>> batchEdges_;
    std::size_t edgeLevelsRead_ = 0;
};

}  // namespace chainflow
