#include "analysis/timeOrderedTrace.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/runAtOnce.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

namespace {

constexpr std::uint32_t kUnordered = std::numeric_limits<std::uint32_t>::max();

// One stored edge document as a trace met it.
struct TraceEdge {
    TreeEdge edge;
    std::uint32_t near = 0;  // the value whose edges it was read with: downstream its from, upstream its to
    std::uint32_t far = 0;   // the value a walk goes on from
    // Its height as seen from the address outward: downstream the height,
    // upstream its complement (~h), so that along every walk counted outward
    // from the address the keys never decrease.
    std::int64_t key = 0;
    std::uint32_t read = 0;      // the read that found it
    std::uint32_t position = 0;  // its place in that read, which is in natural order
    std::uint32_t ordered = kUnordered;  // its place in the read that ordered its step's edges
    std::uint32_t origin = 0;    // for a copy: the index of the edge it copies
    std::int32_t k = 0;          // the length of the shortest walk it ends; 0 while none is known
};

std::int64_t outwardKey(std::int64_t height, TreeDirection direction) {
    return direction == TreeDirection::Downstream ? height : ~height;
}

// The edges of a set of values, appended to `into` with read and position
// set; the values are text numbers of the trace's texts.
using ReadEdges = std::function<void(const std::vector<std::uint32_t>& values, std::uint32_t read,
                                     std::vector<TraceEdge>& into)>;

// The search behind every time-ordered trace, one step (level) at a time.
//
// For each value it keeps the lowest key at which a walk from the address
// of at most the steps done so far arrives there (fewer steps and a lower key
// dominate, so the lowest key over the steps so far is the whole frontier
// the next step needs). An edge from a value can go on a walk at step k+1
// when some arrival with at most k steps has a key no higher than the
// edge's. Edges of a value are kept ordered by key, so when a later step
// arrives at a lower key (the value is widened), the newly usable edges are
// the run just below those already listed: each edge is listed once, at its
// k, and each value is read once.
class TimeOrderedSearch {
public:
    TimeOrderedSearch(TreeTexts& texts, ReadEdges read) : texts_(texts), read_(std::move(read)) {}

    // The walks start at `start`, which every edge of its own leaves at step 1.
    void start(std::uint32_t value) {
        Value& v = valueOf(value);
        v.reached = true;
        v.lowest = std::numeric_limits<std::int64_t>::min();
        v.widenFrom = v.lowest;
        pending_.push_back(value);
    }

    // Runs the next step: lists the edges whose k is that step. False when
    // there is nothing left to list.
    bool step() {
        if (pending_.empty()) return false;
        const auto level = static_cast<std::int32_t>(levels_.size() + 1);
        std::vector<std::uint32_t> unread;
        for (std::uint32_t value : pending_)
            if (!valueOf(value).read) unread.push_back(value);
        readValues(unread);

        std::vector<std::uint32_t>& listed = levels_.emplace_back();
        for (std::uint32_t value : pending_) {
            Value& v = valueOf(value);
            const auto begin = v.byKey.begin();
            const auto end = begin + static_cast<std::ptrdiff_t>(v.usable);
            const auto from = std::lower_bound(begin, end, v.widenFrom,
                                               [&](std::uint32_t e, std::int64_t key) { return edges_[e].key < key; });
            for (auto it = from; it != end; ++it) {
                edges_[*it].k = level;
                listed.push_back(*it);
            }
            v.usable = static_cast<std::size_t>(from - begin);
        }

        // The arrivals of this step: the lowest key per far end.
        ++stamp_;
        std::vector<std::uint32_t> arrived;
        for (std::uint32_t e : listed) {
            const TraceEdge& edge = edges_[e];
            Value& far = valueOf(edge.far);
            if (far.stamp != stamp_) {
                far.stamp = stamp_;
                far.arrival = edge.key;
                arrived.push_back(edge.far);
            } else {
                far.arrival = std::min(far.arrival, edge.key);
            }
        }
        pending_.clear();
        for (std::uint32_t value : arrived) {
            Value& v = valueOf(value);
            if (v.reached && v.arrival >= v.lowest) continue;
            v.reached = true;
            v.lowest = v.widenFrom = v.arrival;
            pending_.push_back(value);
        }
        return true;
    }

    std::vector<TraceEdge>& edges() { return edges_; }
    // The edges of each step, step 1 first, in the order the search listed them.
    std::vector<std::vector<std::uint32_t>>& levels() { return levels_; }

    // The edges of `value` in the order of the read that found them.
    const std::vector<std::uint32_t>& inRead(std::uint32_t value) { return valueOf(value).inRead; }

private:
    struct Value {
        bool reached = false;
        bool read = false;
        std::uint32_t readBy = kUnordered;  // the read that asked for its edges
        std::int64_t lowest = 0;     // the lowest arrival key so far, when reached
        std::int64_t widenFrom = 0;  // the new lowest key the next step widens from
        std::int64_t arrival = 0;    // the lowest arrival key of the step being done
        std::uint64_t stamp = 0;     // the step `arrival` belongs to
        std::vector<std::uint32_t> inRead;  // its edges as read
        std::vector<std::uint32_t> byKey;   // the same, ordered by key, ties as read
        std::size_t usable = 0;             // byKey[usable..] are listed
    };

    Value& valueOf(std::uint32_t value) {
        if (value >= values_.size()) values_.resize(std::max<std::size_t>(texts_.size(), value + 1));
        return values_[value];
    }

    void readValues(const std::vector<std::uint32_t>& values) {
        if (values.empty()) return;
        const std::size_t before = edges_.size();
        const std::uint32_t read = reads_++;
        read_(values, read, edges_);
        for (std::uint32_t value : values) {
            valueOf(value).read = true;
            valueOf(value).readBy = read;
        }
        for (std::size_t e = before; e < edges_.size(); ++e) {
            Value& v = valueOf(edges_[e].near);
            if (v.readBy == read) v.inRead.push_back(static_cast<std::uint32_t>(e));  // else not asked for
        }
        for (std::uint32_t value : values) {
            Value& v = valueOf(value);
            v.byKey = v.inRead;
            std::stable_sort(v.byKey.begin(), v.byKey.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return edges_[a].key < edges_[b].key; });
            v.usable = v.byKey.size();
        }
    }

    TreeTexts& texts_;
    ReadEdges read_;
    std::vector<Value> values_;  // by text number
    std::vector<TraceEdge> edges_;
    std::vector<std::vector<std::uint32_t>> levels_;
    std::vector<std::uint32_t> pending_;  // the values the next step widens, in order met
    std::uint64_t stamp_ = 0;
    std::uint32_t reads_ = 0;
};

const char* nearKey(TreeDirection direction) { return direction == TreeDirection::Upstream ? "to" : "from"; }

// Every document of "edges" whose `key` is one of `texts`, in natural order
// across all of them, given to `visit` decoded; a document that cannot be
// decoded is skipped, its error (the first of the read) and the read's own
// failure go to the run log.
void readEdgesInOrder(const ChainStore& store, const char* key, const std::vector<std::string>& texts,
                      const std::function<void(EdgeModel&)>& visit) {
    if (texts.empty()) return;
    Error undecoded;
    auto each = [&](DocumentStore::Found found) {
        EdgeModel edge;
        Error error = fromBson(found.doc, edge);
        if (!error.ok()) {
            if (undecoded.ok()) undecoded = std::move(error);
            return Error{};
        }
        visit(edge);
        return Error{};
    };
    std::size_t bytes = 0;
    for (const std::string& t : texts) bytes += t.size() + 16;
    const Collection& edges = store.edges();
    Error failure;
    if (bytes <= kInQueryBytes) {
        failure = edges.store->find(edges.name, Filter().in(key, texts), FindOptions{}, each);
    } else {
        // Too many values for one query: one natural-order scan of the collection.
        const std::unordered_set<std::string_view> wanted(texts.begin(), texts.end());
        failure = edges.store->find(edges.name, Filter{}, FindOptions{}, [&](DocumentStore::Found found) {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, found.doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return Error{};
            std::uint32_t len = 0;
            const char* text = bson_iter_utf8(&it, &len);
            if (!wanted.count(std::string_view(text, len))) return Error{};
            return each(found);
        });
    }
    check(failure);
    check(undecoded);
}

std::vector<std::string> textsOf(const TreeTexts& texts, const std::vector<std::uint32_t>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (std::uint32_t v : values) out.emplace_back(texts.text(v));
    return out;
}

TreeEdge internEdge(TreeTexts& texts, const EdgeModel& e) {
    TreeEdge t;
    t.txid = texts.intern(e.Txid);
    t.from = texts.intern(e.From);
    t.to = texts.intern(e.To);
    t.arrows = texts.intern(e.Arrows);
    t.label = e.Label;
    t.blockHeight = e.BlockHeight;
    return t;
}

TreeNode internNode(TreeTexts& texts, const NodeModel& n) {
    TreeNode t;
    t.id = texts.intern(n.Id);
    t.label = texts.intern(n.Label);
    t.title = texts.intern(n.Title);
    t.group = texts.intern(n.Group);
    t.shape = texts.intern(n.Shape);
    t.type = texts.intern(n.Type);
    t.value = n.Value;
    return t;
}

// The reads of a trace from the store: the edges of a set of values by their
// near end, in natural order.
ReadEdges storeReads(const ChainStore& store, TreeTexts& texts, TreeDirection direction) {
    return [&store, &texts, direction](const std::vector<std::uint32_t>& values, std::uint32_t read,
                                       std::vector<TraceEdge>& into) {
        std::uint32_t position = 0;
        readEdgesInOrder(store, nearKey(direction), textsOf(texts, values), [&](EdgeModel& e) {
            TraceEdge& t = into.emplace_back();
            t.edge = internEdge(texts, e);
            t.near = direction == TreeDirection::Downstream ? t.edge.from : t.edge.to;
            t.far = direction == TreeDirection::Downstream ? t.edge.to : t.edge.from;
            t.key = outwardKey(e.BlockHeight, direction);
            t.read = read;
            t.position = position++;
        });
    };
}

// Puts the edges of each step in natural order. A step whose edges all come
// from one read is in that read's order; the steps whose edges come from
// several reads (a value widened at a later step was read earlier) are
// ordered by one more natural-order read of the edges of all their values,
// each value once, whose documents of one value come as they came before.
void naturalOrder(const ChainStore& store, TreeDirection direction, TreeTexts& texts, TimeOrderedSearch& search,
                  std::vector<std::vector<std::uint32_t>>& levels) {
    std::vector<TraceEdge>& edges = search.edges();
    std::vector<std::size_t> mixed;
    std::vector<std::uint32_t> values;
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const std::vector<std::uint32_t>& level = levels[l];
        const bool several = std::any_of(level.begin(), level.end(),
                                         [&](std::uint32_t e) { return edges[e].read != edges[level.front()].read; });
        if (!several) continue;
        mixed.push_back(l);
        for (std::uint32_t e : level)
            if (seen.insert(edges[e].near).second) values.push_back(edges[e].near);
    }
    if (!values.empty()) {
        std::unordered_map<std::uint32_t, std::size_t> counted;  // documents met per value
        std::uint32_t position = 0;
        readEdgesInOrder(store, nearKey(direction), textsOf(texts, values), [&](EdgeModel& e) {
            const std::uint32_t near = texts.find(direction == TreeDirection::Downstream ? e.From : e.To);
            const std::uint32_t at = position++;
            if (near == TreeTexts::kNone || !seen.count(near)) return;
            const std::vector<std::uint32_t>& own = search.inRead(near);
            std::size_t& n = counted[near];
            if (n < own.size()) edges[own[n]].ordered = at;
            ++n;
        });
    }
    for (std::vector<std::uint32_t>& level : levels)
        std::stable_sort(level.begin(), level.end(), [&](std::uint32_t a, std::uint32_t b) {
            return edges[a].position < edges[b].position;
        });
    for (std::size_t l : mixed)
        std::stable_sort(levels[l].begin(), levels[l].end(), [&](std::uint32_t a, std::uint32_t b) {
            return edges[a].ordered < edges[b].ordered;
        });
}

// The identity of edgeInEdges (From, To, Label as a number, BlockHeight).
struct EdgeIdentity {
    std::size_t operator()(const TreeEdge& e) const {
        const double label = e.label == 0 ? 0.0 : e.label;  // 0 and -0 are one label
        std::uint64_t bits = 0;
        std::memcpy(&bits, &label, sizeof bits);
        std::uint64_t h = ((std::uint64_t{e.from} << 32) | e.to) * 0x9E3779B97F4A7C15ULL;
        h ^= (bits + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
        h ^= static_cast<std::uint64_t>(e.blockHeight) * 0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    bool operator()(const TreeEdge& a, const TreeEdge& b) const {
        return a.label == b.label && a.blockHeight == b.blockHeight && a.from == b.from && a.to == b.to;
    }
};
using EdgeIdentities = std::unordered_set<TreeEdge, EdgeIdentity, EdgeIdentity>;

// A level of at least this many values is read in pieces at once.
constexpr std::size_t kNodesPerPiece = 256;
constexpr std::size_t kMostNodePieces = 16;

// The first stored node of each of `ids` (in natural order), by id text.
std::unordered_map<std::uint32_t, TreeNode> readNodes(const ChainStore& store, TreeTexts& texts,
                                                      const std::vector<std::uint32_t>& ids) {
    const std::size_t count = std::clamp<std::size_t>(ids.size() / kNodesPerPiece, 1, kMostNodePieces);
    const std::size_t each = (ids.size() + count - 1) / count;
    std::vector<std::vector<std::string>> pieces(count);
    for (std::size_t i = 0; i < ids.size(); ++i) pieces[i / each].emplace_back(texts.text(ids[i]));
    std::vector<Result<std::vector<NodeModel>>> reads(count);
    std::vector<std::function<void()>> jobs;
    for (std::size_t p = 0; p < count; ++p)
        jobs.emplace_back([&, p] { reads[p] = findEachIn<NodeModel>(store.nodes(), "id", pieces[p]); });
    if (count > 1) runAtOnce(jobs);
    else jobs.front()();
    std::unordered_map<std::uint32_t, TreeNode> stored;
    for (Result<std::vector<NodeModel>>& read : reads) {
        check(read.error);
        for (const NodeModel& n : read.value) {
            const std::uint32_t id = texts.find(n.Id);
            if (id != TreeTexts::kNone && !stored.count(id)) stored.emplace(id, internNode(texts, n));
        }
    }
    return stored;
}

// The node of `value` as the answers start with it: the stored one, or the
// all-empty record after one run-log line.
TreeNode firstNode(const ChainStore& store, TreeTexts& texts, std::string_view value) {
    Result<NodeModel> self = findOne<NodeModel>(store.nodes(), Filter().eq("id", std::string(value)));
    check(self.error);
    return internNode(texts, self.value);
}

// Appends to `tree.nodes` the stored nodes of `ends`, in order, each once and
// none already there.
void addNodes(const ChainStore& store, CompactTree& tree, const std::vector<std::uint32_t>& ends) {
    std::unordered_set<std::uint32_t> shown{tree.nodes.front().id};
    std::vector<std::uint32_t> wanted;
    std::unordered_set<std::uint32_t> asked;
    for (std::uint32_t end : ends)
        if (!shown.count(end) && asked.insert(end).second) wanted.push_back(end);
    if (wanted.empty()) return;
    const std::unordered_map<std::uint32_t, TreeNode> stored = readNodes(store, tree.texts, wanted);
    for (std::uint32_t end : wanted) {
        const auto found = stored.find(end);
        if (found != stored.end() && shown.insert(found->second.id).second) tree.nodes.push_back(found->second);
    }
}

}  // namespace

CompactTree timeOrderedTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                            TreeLimits limits) {
    CompactTree tree;
    tree.nodes.push_back(firstNode(store, tree.texts, address));
    TimeOrderedSearch search(tree.texts, storeReads(store, tree.texts, direction));
    search.start(tree.texts.intern(address));

    EdgeIdentities distinct;
    std::size_t listed = 0;
    while ((limits.steps <= 0 || static_cast<std::int64_t>(search.levels().size()) < limits.steps) &&
           search.step()) {
        for (std::uint32_t e : search.levels().back())
            if (distinct.insert(search.edges()[e].edge).second) ++listed;
        if (limits.maxEdges > 0 && listed > static_cast<std::size_t>(limits.maxEdges)) {
            tree.truncated = true;
            logLine(std::string(direction == TreeDirection::Upstream ? "upstream" : "downstream") + " tree of " +
                    std::string(address) + " stopped at maxTreeEdges " + std::to_string(limits.maxEdges));
            break;
        }
    }

    std::vector<std::vector<std::uint32_t>> levels = std::move(search.levels());
    naturalOrder(store, direction, tree.texts, search, levels);
    EdgeIdentities gathered;
    std::vector<std::uint32_t> farEnds;
    for (const std::vector<std::uint32_t>& level : levels)
        for (std::uint32_t e : level) {
            if (tree.truncated && tree.edges.size() >= static_cast<std::size_t>(limits.maxEdges)) break;
            const TraceEdge& edge = search.edges()[e];
            if (!gathered.insert(edge.edge).second) continue;
            tree.edges.push_back(edge.edge);
            farEnds.push_back(edge.far);
        }
    addNodes(store, tree, farEnds);
    return tree;
}

NetworkModel timeOrderedPaths(const ChainStore& store, std::string_view from, std::string_view to, int steps) {
    CompactTree tree;
    tree.nodes.push_back(firstNode(store, tree.texts, from));

    // Forward: k(e), the shortest time-ordered walk from `from` that ends with e.
    TimeOrderedSearch forward(tree.texts, storeReads(store, tree.texts, TreeDirection::Downstream));
    forward.start(tree.texts.intern(from));
    while (static_cast<int>(forward.levels().size()) < steps && forward.step()) {
    }
    const std::uint32_t target = tree.texts.find(to);
    if (target == TreeTexts::kNone) return tree.network();

    // Backward over what the forward search found: the shortest time-ordered
    // walk that starts with e and ends at `to`. Every edge of a walk of at most
    // `steps` edges from `from` is among the forward edges, so nothing else
    // is read.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> into;  // forward edges by their "to"
    for (const std::vector<std::uint32_t>& level : forward.levels())
        for (std::uint32_t e : level) into[forward.edges()[e].edge.to].push_back(e);
    std::vector<TraceEdge>& found = forward.edges();
    TimeOrderedSearch backward(tree.texts, [&](const std::vector<std::uint32_t>& values, std::uint32_t read,
                                               std::vector<TraceEdge>& copies) {
        std::uint32_t position = 0;
        for (std::uint32_t value : values) {
            const auto it = into.find(value);
            if (it == into.end()) continue;
            for (std::uint32_t e : it->second) {
                TraceEdge& t = copies.emplace_back(found[e]);
                t.near = t.edge.to;
                t.far = t.edge.from;
                t.key = outwardKey(t.edge.blockHeight, TreeDirection::Upstream);
                t.read = read;
                t.position = position++;
                t.origin = e;
                t.k = 0;
            }
        }
    });
    backward.start(target);
    while (static_cast<int>(backward.levels().size()) < steps && backward.step()) {
    }
    std::vector<std::int32_t> toEnd(found.size(), 0);  // by forward edge: the shortest walk on to `to`
    for (const TraceEdge& copy : backward.edges())
        if (copy.k > 0) toEnd[copy.origin] = copy.k;

    std::vector<std::vector<std::uint32_t>> levels;
    for (const std::vector<std::uint32_t>& level : forward.levels()) {
        std::vector<std::uint32_t>& kept = levels.emplace_back();
        for (std::uint32_t e : level)
            if (toEnd[e] > 0 && found[e].k + toEnd[e] - 1 <= steps) kept.push_back(e);
    }
    naturalOrder(store, TreeDirection::Downstream, tree.texts, forward, levels);

    EdgeIdentities gathered;
    std::vector<std::uint32_t> ends;
    for (const std::vector<std::uint32_t>& level : levels)
        for (std::uint32_t e : level) {
            if (!gathered.insert(found[e].edge).second) continue;
            tree.edges.push_back(found[e].edge);
            ends.push_back(found[e].edge.from);
            ends.push_back(found[e].edge.to);
        }
    addNodes(store, tree, ends);
    return tree.network();
}

}  // namespace chainflow
