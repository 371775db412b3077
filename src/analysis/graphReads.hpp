// graphReads: what the store holds of one tree's values, read a level at a
// time in batches: the edges of every value of a level and their nodes, each
// by $in queries, which a large level splits into pieces read at once on
// threads of their own. Documents are decoded by the record layer's rules
// (store/bsonRecord.hpp), their texts numbered in one TreeTexts.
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
    std::size_t level = 0;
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
// nearer has read its own, so the walk reads a level only when it first
// looks beyond the last one read, and a tree cut short by its limits reads
// at most one level beyond where it stopped. The values of a level are
// numbered consecutively, so the level's edges can be put in order by value
// in one pass. A failed piece ends its level's read there.
class GraphReads {
public:
    // A level of at least this many values is read in pieces at once, on
    // threads of their own, edges and nodes alike; a smaller one on the
    // calling thread. A level has at most kMostPieces pieces.
    static constexpr std::size_t kValuesPerPiece = 256;
    static constexpr std::size_t kMostPieces = 16;

    GraphReads(const ChainStore& store, TreeDirection direction, std::string_view address);

    TreeTexts& texts() { return texts_; }

    // The reads of `value` (a number of texts()), reading the levels up to
    // its own first when they are not read yet; a value not reachable from
    // the address gets a level of its own. Stable for the life of the reads.
    const ValueReads& edgesOf(std::uint32_t value);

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
    std::size_t levelEnd(std::size_t level) const {
        return level + 1 < levelStart_.size() ? levelStart_[level + 1] : values_.size();
    }
    std::vector<std::string> textsOf(std::size_t begin, std::size_t end) const;
    std::uint32_t inLevel(std::string_view text, std::size_t level) const;

    void readLevel(std::size_t level);
    void takeEdges(std::size_t level, const char* key, const std::vector<PieceRead<EdgeViews>>& pieces);
    void takeNodes(std::size_t level, const std::vector<PieceRead<NodeViews>>& pieces);

    const ChainStore& store_;
    TreeDirection direction_;
    TreeTexts texts_;
    std::deque<ValueReads> values_;          // by level, in the order met
    std::vector<std::uint32_t> indexOfText_;  // index in values_ by text, kNone for none
    std::vector<std::size_t> levelStart_;     // index in values_ of each level's first value
    std::deque<std::vector<TreeEdge>> levelEdges_;
    std::size_t edgeLevelsRead_ = 0;
};

}  // namespace chainflow
