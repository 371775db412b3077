// treeRecords: the records of one address tree over numbered texts: its edges
// and nodes as the walk gathers them, and the whole tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/treeTexts.hpp"
#include "store/models.hpp"

namespace chainflow {

// Which way a tree follows the edges. Upstream a step into a value reads the
// edges whose "to" is the value and steps on into their sources; downstream
// it reads the edges whose "from" is the value and steps on into their
// targets.
enum class TreeDirection { Upstream, Downstream };

// An EdgeModel (NodeModel) whose texts are Text: numbers of a TreeTexts, or
// views while a document is being read. field(&EdgeModel::From) and the like
// give the field standing for a member of the model.
template <class Text>
struct BasicTreeEdge {
    Text txid{}, from{}, to{}, arrows{};
    double label = 0;
    std::int64_t blockHeight = 0;

    Text& field(std::string EdgeModel::*m) {
        return m == &EdgeModel::Txid ? txid : m == &EdgeModel::From ? from : m == &EdgeModel::To ? to : arrows;
    }
    double& field(double EdgeModel::*) { return label; }               // Label, the one double
    std::int64_t& field(std::int64_t EdgeModel::*) { return blockHeight; }  // BlockHeight, the one int64
    template <class T>
    auto field(T EdgeModel::*m) const {
        return const_cast<BasicTreeEdge*>(this)->field(m);
    }
};
template <class Text>
struct BasicTreeNode {
    Text id{}, label{}, title{}, group{}, shape{}, type{};
    WordInt value = 0;

    Text& field(std::string NodeModel::*m) {
        return m == &NodeModel::Id      ? id
               : m == &NodeModel::Label ? label
               : m == &NodeModel::Title ? title
               : m == &NodeModel::Group ? group
               : m == &NodeModel::Shape ? shape
                                        : type;
    }
    WordInt& field(WordInt NodeModel::*) { return value; }  // Value, the one machine word
    template <class T>
    auto field(T NodeModel::*m) const {
        return const_cast<BasicTreeNode*>(this)->field(m);
    }
};
using TreeEdge = BasicTreeEdge<std::uint32_t>;
using TreeNode = BasicTreeNode<std::uint32_t>;
using EdgeViews = BasicTreeEdge<std::string_view>;
using NodeViews = BasicTreeNode<std::string_view>;

// The end of an edge a tree steps on into.
template <class Text>
Text farEnd(const BasicTreeEdge<Text>& edge, TreeDirection direction) {
    return direction == TreeDirection::Upstream ? edge.from : edge.to;
}

// A tree as the walk gathers it: the lists of NetworkModel over one set of
// texts. Nodes is never empty; no edges stands for an absent edge list.
struct CompactTree {
    TreeTexts texts;
    std::vector<TreeNode> nodes;
    std::vector<TreeEdge> edges;
    bool truncated = false;  // maxEdges stopped the walk
};

}  // namespace chainflow
