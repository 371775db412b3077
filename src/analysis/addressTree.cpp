#include "analysis/addressTree.hpp"

#include <string>
#include <utility>
#include <vector>

#include "analysis/edgeKeys.hpp"
#include "analysis/graphReads.hpp"
#include "analysis/readAhead.hpp"
#include "base/log.hpp"

namespace chainflow {

namespace {

// One step of the walk whose edges are not all looked at yet.
struct PendingStep {
    const TreeEdge* edges;  // the step's edges, in natural order
    std::size_t count;
    std::size_t next = 0;  // the first edge not yet looked at
    std::int64_t depth = 1;
};

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The recursion of the walk, unrolled: a nested step only ever extends the
// lists it was given, so one graph shared by all steps, with the steps'
// remaining edges on a stack, gathers the same lists in the same order and
// prints the same trace.
CompactTree compactTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits) {
    ConsoleBuffer trace;
    // Lines printed and withheld, of the trace and of the run log.
    std::int64_t traced = 0, traceWithheld = 0, reported = 0, reportsWithheld = 0;
    auto within = [&](std::int64_t& written, std::int64_t& withheld) {
        if (limits.maxTraceLines > 0 && written >= limits.maxTraceLines) {
            ++withheld;
            return false;
        }
        ++written;
        return true;
    };
    auto traceLine = [&](std::string_view text) {
        if (within(traced, traceWithheld)) trace.line(text);
    };
    auto report = [&](const Error& error) {
        if (error.ok() || !within(reported, reportsWithheld)) return;
        trace.flush();
        check(error);
    };
    GraphReads reads(store, direction, address);
    ReadAhead ahead(reads, direction, limits.steps, limits.maxEdges);
    CompactTree tree;
    TextFlags nodeIds;    // the Ids in tree.nodes
    TextFlags steppedInto;
    EdgeKeys edgeKeys(tree.edges);
    std::vector<PendingStep> pending;
    auto enterStep = [&](std::uint32_t value, std::int64_t depth) {
        (void)steppedInto.set(value);
        const ValueReads& step = ahead.stepInto(value, depth, tree.edges.size());  // its node too
        report(step.nodeError);
        if (nodeIds.set(step.node.id)) tree.nodes.push_back(step.node);
        report(step.edgesError);
        pending.push_back(PendingStep{step.edges, step.edgeCount, 0, depth});
    };
    const TreeEdge emptyEdge;  // what a failed check holds

    enterStep(reads.texts().find(address), 1);
    std::string line;
    while (!pending.empty()) {
        PendingStep& step = pending.back();
        if (step.next == step.count) {
            pending.pop_back();
            continue;
        }
        const TreeEdge& e = step.edges[step.next++];
        const std::int64_t depth = step.depth;
        if (!edgeKeys.contains(e)) {
            if (limits.maxEdges > 0 && tree.edges.size() >= static_cast<std::size_t>(limits.maxEdges)) {
                tree.truncated = true;
                trace.flush();
                logLine(std::string(direction == TreeDirection::Upstream ? "upstream" : "downstream") + " tree of " +
                        std::string(address) + " stopped at maxTreeEdges " + std::to_string(limits.maxEdges));
                break;
            }
            tree.edges.push_back(e);
            (void)edgeKeys.addLast();
        }

        // The check: does anything go on beyond e's far end?
        const std::uint32_t far = farEnd(e, direction);
        const ValueReads& beyond = ahead.edgesOf(far, depth + 1, tree.edges.size());
        const bool endBranch = beyond.edgeCount == 0;
        if (endBranch) {
            report(beyond.firstError);
            if (within(traced, traceWithheld)) trace.blueLine("not found");
        }
        const TreeTexts& texts = reads.texts();
        line.assign(texts.text(e.from)).append(" - ").append(texts.text(e.to));
        traceLine(line);
        traceLine(flagText(endBranch));
        const bool beyondGathered = edgeKeys.contains(endBranch ? emptyEdge : beyond.edges[0]);
        traceLine(flagText(beyondGathered));

        if (!beyondGathered && !endBranch && (limits.steps <= 0 || depth < limits.steps) && !steppedInto.test(far))
            enterStep(far, depth + 1);
    }
    if (traceWithheld > 0)
        trace.line("trace of " + std::string(address) + " cut after " + std::to_string(traced) + " lines (" +
                   std::to_string(traceWithheld) + " more)");
    trace.flush();
    if (reportsWithheld > 0)
        logLine("tree of " + std::string(address) + ": " + std::to_string(reportsWithheld) +
                " more failed reads not logged after " + std::to_string(reported));
    tree.texts = std::move(reads.texts());
    return tree;
}

}  // namespace chainflow
