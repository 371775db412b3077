#include "analysis/addressTree.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/documentStore.hpp"
#include "store/graphSets.hpp"
#include "base/log.hpp"

namespace chainflow {

namespace {

// The lists a walk gathers, in the order of gathering, with hash sets beside
// them: the membership of nodeInNodes and edgeInEdges at constant cost.
class TreeGraph {
public:
    // Takes over the lists of `network`; an absent list stays absent until added to.
    explicit TreeGraph(NetworkModel network) : network_(std::move(network)) {
        if (network_.Nodes)
            for (const NodeModel& n : *network_.Nodes) (void)nodeSet_.insert(n);
        if (network_.Edges)
            for (const EdgeModel& e : *network_.Edges) (void)edgeSet_.insert(e);
    }
    bool hasEdge(const EdgeModel& edge) const { return edgeSet_.contains(edge); }
    // Appends `node` (`edge`) unless an equal one is there.
    void addNode(NodeModel node) {
        if (nodeSet_.insert(node)) append(network_.Nodes, std::move(node));
    }
    void addEdge(EdgeModel edge) {
        if (edgeSet_.insert(edge)) append(network_.Edges, std::move(edge));
    }
    NetworkModel release() && { return std::move(network_); }

private:
    NetworkModel network_;
    NodeSet nodeSet_;
    EdgeSet edgeSet_;
};

// One step of the walk whose incoming edges are not all looked at yet.
struct PendingStep {
    std::vector<EdgeModel> edges;  // the edges into the step's value, in natural order
    std::size_t next = 0;          // the first edge not yet looked at
};

// The first stored edge into a value, as the upward check reads it, kept for
// the rest of one tree: a source met again, or a value already stepped into,
// costs no second query. Only answers read whole are kept.
class FirstEdgeCache {
public:
    explicit FirstEdgeCache(const Collection& edges) : edges_(edges) {}

    using Answer = Result<EdgeModel>;  // the edge all-empty when the error is present

    const Answer& lookup(const std::string& value) {
        auto found = answers_.find(value);
        if (found != answers_.end()) return found->second;
        return answers_.emplace(value, findOne<EdgeModel>(edges_, Filter().eq("to", value))).first->second;
    }

    // Records what a complete read of every edge into `value` says of its first one.
    void remember(const std::string& value, const std::vector<EdgeModel>& edges) {
        answers_.try_emplace(value, edges.empty() ? Answer::failure(Error::notFound()) : Answer::success(edges.front()));
    }

private:
    const Collection& edges_;
    std::unordered_map<std::string, Answer> answers_;
};

// A step into `value`: its node gathered, then the edges into it read.
PendingStep enterStep(const ChainStore& store, const std::string& value, TreeGraph& graph, FirstEdgeCache& firstEdges) {
    Result<NodeModel> node = findOne<NodeModel>(store.nodes(), Filter().eq("id", value));
    check(node.error);
    graph.addNode(std::move(node.value));

    Result<std::vector<EdgeModel>> edges = findAll<EdgeModel>(store.edges(), Filter().eq("to", value), FindOptions{});
    if (edges.ok()) firstEdges.remember(value, edges.value);
    check(edges.error);
    return PendingStep{std::move(edges.value)};
}

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

NetworkModel addressTree(const ChainStore& store, std::string_view address) {
    return upTree(store, address, NetworkModel{});
}

// The recursion of the walk, unrolled: a nested step only ever extends the
// lists it was given, so one graph shared by all steps, with the steps'
// remaining edges on a stack, gathers the same lists in the same order and
// prints the same trace.
NetworkModel upTree(const ChainStore& store, std::string_view address, NetworkModel network) {
    TreeGraph graph(std::move(network));
    FirstEdgeCache firstEdges(store.edges());
    std::vector<PendingStep> pending;
    pending.push_back(enterStep(store, std::string(address), graph, firstEdges));

    while (!pending.empty()) {
        PendingStep& step = pending.back();
        if (step.next == step.edges.size()) {
            pending.pop_back();
            continue;
        }
        const EdgeModel e = std::move(step.edges[step.next++]);
        graph.addEdge(e);

        // Upward check: does anything flow into e's source?
        const FirstEdgeCache::Answer& up = firstEdges.lookup(e.From);
        const bool endBranch = !up.error.ok();
        if (endBranch) {
            check(up.error);
            blueLine("not found");
        }
        consoleLine(e.From + " - " + e.To);
        consoleLine(flagText(endBranch));
        const bool upGathered = graph.hasEdge(up.value);
        consoleLine(flagText(upGathered));

        if (!upGathered && !endBranch) pending.push_back(enterStep(store, e.From, graph, firstEdges));
    }
    return std::move(graph).release();
}

}  // namespace chainflow
