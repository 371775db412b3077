// addressTree: the tree of one address in the stored transaction graph
// ("nodes", "edges"): upstream, the part from which value flowed into it, or
// downstream, the part into which value flowed from it.
//
// A walk only reads. It prints a trace of every edge it looks at to the
// console and writes failed lookups to the run log; nothing is reported to the
// caller. Walks share no state, so any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// Which way a tree follows the edges. Upstream a step into a value reads the
// edges whose "to" is the value and steps on into their sources; downstream
// it reads the edges whose "from" is the value and steps on into their
// targets.
enum class TreeDirection { Upstream, Downstream };

struct TreeLimits {
    // A step of this depth does not step on (the address's own step has depth
    // 1); 0: no limit.
    std::int64_t steps = 0;
    // The most edges a tree gathers; one more would stop it. 0: no limit.
    std::int64_t maxEdges = 0;
};

struct AddressTree {
    NetworkModel network;
    bool truncated = false;  // maxEdges stopped the walk
};

// Every distinct text of one tree once, numbered from 0 in order of first
// meeting; the empty text is 0. Not copyable: views point into its own blocks.
class TreeTexts {
public:
    TreeTexts();
    TreeTexts(const TreeTexts&) = delete;
    TreeTexts& operator=(const TreeTexts&) = delete;
    TreeTexts(TreeTexts&&) = default;
    TreeTexts& operator=(TreeTexts&&) = default;

    static constexpr std::uint32_t kNone = 0xffffffff;
    // The number of `text`, a new one when it is not there yet.
    std::uint32_t intern(std::string_view text);
    // The number of `text`, or kNone.
    std::uint32_t find(std::string_view text) const;
    // Valid for the life of these texts.
    std::string_view text(std::uint32_t id) const { return texts_[id]; }
    std::size_t size() const { return texts_.size(); }

private:
    std::uint32_t findSlot(std::string_view text, std::size_t hash) const;
    void grow();

    std::vector<std::string_view> texts_;
    std::vector<std::size_t> hashes_;     // of texts_, by number
    std::vector<std::uint32_t> slots_;    // open addressing: number + 1, 0 when free
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;
};

// An EdgeModel (NodeModel) whose texts are Text: numbers of a TreeTexts, or
// views while a document is being read. text(), number() and integer() give
// the field standing for a member of the model.
template <class Text>
struct BasicTreeEdge {
    Text txid{}, from{}, to{}, arrows{};
    double label = 0;
    std::int64_t blockHeight = 0;

    Text& text(std::string EdgeModel::*m) {
        return m == &EdgeModel::Txid ? txid : m == &EdgeModel::From ? from : m == &EdgeModel::To ? to : arrows;
    }
    Text text(std::string EdgeModel::*m) const { return const_cast<BasicTreeEdge*>(this)->text(m); }
    double number(double EdgeModel::*) const { return label; }
    std::int64_t integer(std::int64_t EdgeModel::*) const { return blockHeight; }
};
template <class Text>
struct BasicTreeNode {
    Text id{}, label{}, title{}, group{}, shape{}, type{};
    WordInt value = 0;

    Text& text(std::string NodeModel::*m) {
        return m == &NodeModel::Id      ? id
               : m == &NodeModel::Label ? label
               : m == &NodeModel::Title ? title
               : m == &NodeModel::Group ? group
               : m == &NodeModel::Shape ? shape
                                        : type;
    }
    Text text(std::string NodeModel::*m) const { return const_cast<BasicTreeNode*>(this)->text(m); }
    WordInt integer(WordInt NodeModel::*) const { return value; }
};
using TreeEdge = BasicTreeEdge<std::uint32_t>;
using TreeNode = BasicTreeNode<std::uint32_t>;

// A tree as the walk gathers it: the lists of NetworkModel over one set of
// texts. Nodes is never empty; no edges stands for an absent edge list.
struct CompactTree {
    TreeTexts texts;
    std::vector<TreeNode> nodes;
    std::vector<TreeEdge> edges;
    bool truncated = false;  // maxEdges stopped the walk

    EdgeModel edge(const TreeEdge& e) const;
    NodeModel node(const TreeNode& n) const;
    NetworkModel network() const;
};

// The tree of `address` in `store`. Nodes holds the address's node (or an
// all-empty one) first, then the node of each value stepped into, in the
// order of the steps; Edges holds the edges in the order gathered, absent when
// none.
//
// The walk is depth-first: for each edge of a step, in natural order, the edge
// is gathered, the first stored edge beyond its far end is looked up (the
// check), three trace lines are printed, and the walk steps into the far end
// when that edge exists and is not yet gathered. Pending steps live on an
// explicit stack, so depth is bounded by memory only. The store is read in
// batches, breadth-first and only as far as the walk needs: the edges of
// every value of a level and their nodes, each by $in queries, which a large
// level splits into a few pieces read at once on threads of their own; the
// walk then runs over what was read, with every text held once.
//
// Each value is stepped into at most once, which a NaN label, equal to
// nothing, would otherwise not ensure.
CompactTree compactTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits);

// compactTree as a NetworkModel.
AddressTree addressTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits);

// The upstream tree without limits.
NetworkModel addressTree(const ChainStore& store, std::string_view address);

}  // namespace chainflow
