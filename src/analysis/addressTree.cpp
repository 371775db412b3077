#include "analysis/addressTree.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/documentStore.hpp"
#include "store/graphSets.hpp"

namespace chainflow {

namespace {

// The stored key that names a step's value on the edges the step reads.
const char* stepKey(TreeDirection direction) { return direction == TreeDirection::Upstream ? "to" : "from"; }

// The end of an edge the walk steps on into.
const std::string& farEnd(const EdgeModel& edge, TreeDirection direction) {
    return direction == TreeDirection::Upstream ? edge.From : edge.To;
}

// The texts a stored document holds under top-level `key`: the text, or the
// texts of an array, which an equality query matches element by element.
template <class Each>
void textsUnder(const bson_t* doc, const char* key, Each each) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key)) return;
    std::uint32_t len = 0;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        const char* s = bson_iter_utf8(&it, &len);
        each(std::string_view(s, len));
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t element;
        if (!bson_iter_recurse(&it, &element)) return;
        std::unordered_set<std::string_view> seen;  // a document matches a value once
        while (bson_iter_next(&element)) {
            if (!BSON_ITER_HOLDS_UTF8(&element)) continue;
            const char* s = bson_iter_utf8(&element, &len);
            if (seen.insert(std::string_view(s, len)).second) each(std::string_view(s, len));
        }
    }
}

// What the reads of the store say of one value, as the lookups of one step
// would have found it on their own.
struct ValueReads {
    std::size_t level = 0;
    // The read of all its edges: in natural order, up to the first document
    // that cannot be read or the failure that ended the read (`edgesError`).
    std::vector<EdgeModel> edges;
    Error edgesError;
    bool edgesEnded = false;
    // The read of one edge, the check: the first document, or NotFound.
    Result<EdgeModel> first = Result<EdgeModel>::failure(Error::notFound());
    bool firstSeen = false;
    // The read of its node: the first document with its "id", or NotFound.
    std::optional<Result<NodeModel>> node;
};

// The store's answers for the values of one tree, read a level at a time:
// level 0 is the address, level k+1 the far ends of the edges of level k not
// met before. A value's edges are needed only once a step at most one level
// nearer has read its own, so the walk reads a level only when it first
// looks beyond the last one read, and a tree cut short by its limits reads
// at most one level beyond where it stopped.
class GraphReads {
public:
    GraphReads(const ChainStore& store, TreeDirection direction, std::string address)
        : store_(store), direction_(direction) {
        values_[address].level = 0;
        levels_.push_back({std::move(address)});
    }

    // Stable for the life of the reads.
    const ValueReads& edgesOf(const std::string& value) {
        for (;;) {
            auto found = values_.find(value);
            if (found != values_.end() && found->second.level < edgeLevelsRead_) return found->second;
            if (edgeLevelsRead_ < levels_.size()) {
                readEdges(edgeLevelsRead_++);
            } else {  // not reachable from the address: a level of its own
                values_[value].level = levels_.size();
                levels_.push_back({value});
            }
        }
    }

    const Result<NodeModel>& nodeOf(const std::string& value) {
        ValueReads& reads = values_.at(value);
        if (!reads.node) readNodes(reads.level);
        return *reads.node;
    }

private:
    ValueReads* inLevel(std::string_view value, std::size_t level) {
        auto found = values_.find(std::string(value));
        return found != values_.end() && found->second.level == level ? &found->second : nullptr;
    }

    void readEdges(std::size_t level) {
        const char* key = stepKey(direction_);
        const Error failure = store_.edges().store->findIn(
            store_.edges().name, key, levels_[level], [&](DocumentStore::Found found) {
                textsUnder(found.doc, key, [&](std::string_view value) {
                    ValueReads* reads = inLevel(value, level);
                    if (!reads || reads->edgesEnded) return;
                    EdgeModel edge;
                    Error error = fromBson(found.doc, edge);
                    if (!reads->firstSeen) {
                        reads->first = error.ok() ? Result<EdgeModel>::success(edge) : Result<EdgeModel>::failure(error);
                        reads->firstSeen = true;
                    }
                    if (error.ok()) {
                        reads->edges.push_back(std::move(edge));
                    } else {
                        reads->edgesError = std::move(error);
                        reads->edgesEnded = true;
                    }
                });
                return Error{};
            });
        std::vector<std::string> next;
        for (const std::string& value : levels_[level]) {
            ValueReads& reads = values_.at(value);
            if (!failure.ok()) {
                if (!reads.edgesEnded) reads.edgesError = failure;
                if (!reads.firstSeen) reads.first = Result<EdgeModel>::failure(failure);
            }
            reads.edgesEnded = true;
            for (const EdgeModel& edge : reads.edges) {
                const std::string& far = farEnd(edge, direction_);
                if (values_.try_emplace(far).second) {
                    values_[far].level = level + 1;
                    next.push_back(far);
                }
            }
        }
        if (!next.empty()) levels_.push_back(std::move(next));
    }

    void readNodes(std::size_t level) {
        std::vector<std::string> wanted;
        for (const std::string& value : levels_[level])
            if (!values_.at(value).node) wanted.push_back(value);
        const Error failure =
            store_.nodes().store->findIn(store_.nodes().name, "id", wanted, [&](DocumentStore::Found found) {
                textsUnder(found.doc, "id", [&](std::string_view value) {
                    ValueReads* reads = inLevel(value, level);
                    if (!reads || reads->node) return;
                    NodeModel node;
                    Error error = fromBson(found.doc, node);
                    reads->node = error.ok() ? Result<NodeModel>::success(std::move(node))
                                             : Result<NodeModel>::failure(std::move(error));
                });
                return Error{};
            });
        for (const std::string& value : wanted) {
            ValueReads& reads = values_.at(value);
            if (!reads.node) reads.node = Result<NodeModel>::failure(failure.ok() ? Error::notFound() : failure);
        }
    }

    const ChainStore& store_;
    TreeDirection direction_;
    std::unordered_map<std::string, ValueReads> values_;
    std::vector<std::vector<std::string>> levels_;
    std::size_t edgeLevelsRead_ = 0;
};

// The lists a walk gathers, in the order of gathering, with hash sets beside
// them: the membership of nodeInNodes and edgeInEdges at constant cost.
class TreeGraph {
public:
    bool hasEdge(const EdgeModel& edge) const { return edgeSet_.contains(edge); }
    std::size_t edgeCount() const { return network_.Edges ? network_.Edges->size() : 0; }
    // Appends `node` (`edge`) unless an equal one is there.
    void addNode(const NodeModel& node) {
        if (nodeSet_.insert(node)) append(network_.Nodes, node);
    }
    void addEdge(const EdgeModel& edge) {
        if (edgeSet_.insert(edge)) append(network_.Edges, edge);
    }
    NetworkModel release() && { return std::move(network_); }

private:
    NetworkModel network_;
    NodeSet nodeSet_;
    EdgeSet edgeSet_;
};

// One step of the walk whose edges are not all looked at yet.
struct PendingStep {
    const std::vector<EdgeModel>* edges;  // the step's edges, in natural order
    std::size_t next = 0;                 // the first edge not yet looked at
    std::int64_t depth = 1;
};

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The recursion of the walk, unrolled: a nested step only ever extends the
// lists it was given, so one graph shared by all steps, with the steps'
// remaining edges on a stack, gathers the same lists in the same order and
// prints the same trace.
AddressTree addressTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits) {
    ConsoleBuffer trace;
    auto report = [&](const Error& error) {
        if (error.ok()) return;
        trace.flush();
        check(error);
    };
    GraphReads reads(store, direction, std::string(address));
    TreeGraph graph;
    std::vector<PendingStep> pending;
    auto enterStep = [&](const std::string& value, std::int64_t depth) {
        const ValueReads& step = reads.edgesOf(value);
        const Result<NodeModel>& node = reads.nodeOf(value);
        report(node.error);
        graph.addNode(node.value);
        report(step.edgesError);
        pending.push_back(PendingStep{&step.edges, 0, depth});
    };

    AddressTree tree;
    enterStep(std::string(address), 1);
    while (!pending.empty()) {
        PendingStep& step = pending.back();
        if (step.next == step.edges->size()) {
            pending.pop_back();
            continue;
        }
        const EdgeModel& e = (*step.edges)[step.next++];
        const std::int64_t depth = step.depth;
        if (limits.maxEdges > 0 && graph.edgeCount() >= static_cast<std::size_t>(limits.maxEdges) &&
            !graph.hasEdge(e)) {
            tree.truncated = true;
            trace.flush();
            logLine(std::string(direction == TreeDirection::Upstream ? "upstream" : "downstream") + " tree of " +
                    std::string(address) + " stopped at maxTreeEdges " + std::to_string(limits.maxEdges));
            break;
        }
        graph.addEdge(e);

        // The check: does anything go on beyond e's far end?
        const std::string& far = farEnd(e, direction);
        const Result<EdgeModel>& beyond = reads.edgesOf(far).first;
        const bool endBranch = !beyond.ok();
        if (endBranch) {
            report(beyond.error);
            trace.blueLine("not found");
        }
        std::string line;
        line.reserve(e.From.size() + 3 + e.To.size());
        line.append(e.From).append(" - ").append(e.To);
        trace.line(line);
        trace.line(flagText(endBranch));
        const bool beyondGathered = graph.hasEdge(beyond.value);
        trace.line(flagText(beyondGathered));

        if (!beyondGathered && !endBranch && (limits.steps <= 0 || depth < limits.steps)) enterStep(far, depth + 1);
    }
    tree.network = std::move(graph).release();
    return tree;
}

NetworkModel addressTree(const ChainStore& store, std::string_view address) {
    return addressTree(store, address, TreeDirection::Upstream, TreeLimits{}).network;
}

}  // namespace chainflow
