#include "addressTree.hpp"

#include <utility>
#include <vector>

#include "docdb.hpp"
#include "log.hpp"
#include "mongoOperations.hpp"

namespace {

// Reads the first match into a fresh record; on any failure the record stays all-empty.
template <class Record>
Error readFresh(const Collection& collection, std::string_view key, std::string_view value, Record& out) {
    Record record;
    Error error = findOne(collection, Filter().eq(key, std::string(value)), record);
    out = error.ok() ? std::move(record) : Record{};
    return error;
}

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

// Steps 1 and 2 of a step into `value`: its node, then the edges into it.
PendingStep enterStep(std::string_view value, TreeGraph& graph) {
    NodeModel node;
    check(readFresh(nodeCollection, "id", value, node));
    graph.addNode(std::move(node));

    PendingStep step;
    check(findAll(edgeCollection, Filter().eq("to", std::string(value)), FindOptions{}, step.edges));
    return step;
}

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

NetworkModel addressTree(std::string_view address) { return upTree(address, NetworkModel{}); }

// The recursion of the walk, unrolled: a nested step only ever extends the
// lists it was given, so one graph shared by all steps, with the steps'
// remaining edges on a stack, gathers the same lists in the same order and
// prints the same trace.
NetworkModel upTree(std::string_view address, NetworkModel network) {
    TreeGraph graph(std::move(network));
    std::vector<PendingStep> pending;
    pending.push_back(enterStep(address, graph));

    while (!pending.empty()) {
        PendingStep& step = pending.back();
        if (step.next == step.edges.size()) {
            pending.pop_back();
            continue;
        }
        const EdgeModel e = std::move(step.edges[step.next++]);
        graph.addEdge(e);

        // Upward check: does anything flow into e's source?
        EdgeModel edgeUpCheck;
        bool endBranch = false;
        if (Error error = readFresh(edgeCollection, "to", e.From, edgeUpCheck); !error.ok()) {
            check(error);
            blueLine("not found");
            endBranch = true;
        }
        consoleLine(e.From + " - " + e.To);
        consoleLine(flagText(endBranch));
        const bool upGathered = graph.hasEdge(edgeUpCheck);
        consoleLine(flagText(upGathered));

        if (!upGathered && !endBranch) pending.push_back(enterStep(e.From, graph));
    }
    return std::move(graph).release();
}
