#include "analysis/paths.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/treeRecords.hpp"
#include "analysis/treeTexts.hpp"
#include "base/log.hpp"
#include "store/bsonRecord.hpp"
#include "store/documentStore.hpp"
#include "store/graphSets.hpp"

namespace chainflow {

namespace {

constexpr int kFar = -1;  // no distance

// A distance per text number, growing with the texts.
class Distances {
public:
    int at(std::uint32_t text) const { return text < distance_.size() ? distance_[text] : kFar; }
    // Sets the distance of `text` when it has none; false when it had one.
    bool reach(std::uint32_t text, int distance) {
        if (text >= distance_.size()) distance_.resize(std::max<std::size_t>(text + 1, distance_.size() * 2), kFar);
        if (distance_[text] != kFar) return false;
        distance_[text] = distance;
        return true;
    }

private:
    std::vector<int> distance_;
};

// Reads `doc` as fromBson reads an EdgeModel, with the same errors, its texts
// as views into the document's bytes.
Error readEdgeViews(const bson_t* doc, EdgeViews& views) {
    return bsonrecord::readFields<EdgeModel>(doc, [&](const bson_iter_t* it, std::string_view key, const auto& f) {
        return bsonrecord::readValue(it, key, views.field(f.member));
    });
}

// The number of a text, the last one asked kept: a run of the same text costs
// one comparison each.
class LastText {
public:
    explicit LastText(TreeTexts& texts) : texts_(texts) {}
    std::uint32_t intern(std::string_view text) {
        return ask(text, [&] { return texts_.intern(text); });
    }
    std::uint32_t find(std::string_view text) {
        return ask(text, [&] { return texts_.find(text); });
    }

private:
    template <class LookUp>
    std::uint32_t ask(std::string_view text, LookUp lookUp) {
        if (!known_ || text != last_) {
            id_ = lookUp();
            last_.assign(text);
            known_ = true;
        }
        return id_;
    }

    TreeTexts& texts_;
    std::string last_;
    std::uint32_t id_ = TreeTexts::kNone;
    bool known_ = false;
};

// Which texts of a level's edges get numbers.
enum class Numbered {
    Every,  // all four, new ones too
    Ends    // the ends alone, and only those already numbered (kNone for another)
};

// The edges of the values `level` by `key`, in natural order, over `texts`:
// read through the index with record ids, decoded as they come, then put in
// record-id order, each once. As a read decoded into EdgeModels: a document
// that does not decode ends the level there; the failure goes to the run log.
std::vector<TreeEdge> readLevel(const ChainStore& store, const char* key, const std::vector<std::uint32_t>& level,
                                TreeTexts& texts, Numbered numbered) {
    std::vector<std::string_view> values;
    values.reserve(level.size());
    for (std::uint32_t v : level) values.push_back(texts.text(v));
    std::vector<std::pair<std::int64_t, TreeEdge>> read;  // by record id
    std::int64_t firstUndecoded = std::numeric_limits<std::int64_t>::max();
    Error undecoded;
    // The key's text comes in runs (a server answers by the index on the key)
    // and "arrows" is most often the same text: the last of each is kept to
    // spare a look-up.
    LastText nearText(texts), arrowsText(texts);
    const bool byFrom = std::string_view(key) == "from";
    const Collection& edges = store.edges();
    Error failure = edges.store->findInWithRecordIds(
        edges.name, key, values, [&](DocumentStore::Found found, std::int64_t recordId) {
            EdgeViews views;
            if (Error e = readEdgeViews(found.doc, views); !e.ok()) {
                if (recordId < firstUndecoded) {
                    firstUndecoded = recordId;
                    undecoded = std::move(e);
                }
                return Error{};
            }
            TreeEdge& edge = read.emplace_back(recordId, TreeEdge{}).second;
            std::string_view& nearView = byFrom ? views.from : views.to;
            std::string_view& farView = byFrom ? views.to : views.from;
            std::uint32_t& nearEnd = byFrom ? edge.from : edge.to;
            std::uint32_t& farEnd = byFrom ? edge.to : edge.from;
            if (numbered == Numbered::Every) {
                RecentTexts intern(texts);  // views into this document only
                nearEnd = nearText.intern(nearView);
                intern.remember(nearView, nearEnd);
                farEnd = intern(farView);
                edge.txid = intern(views.txid);
                edge.arrows = arrowsText.intern(views.arrows);
            } else {
                nearEnd = nearText.find(nearView);
                farEnd = texts.find(farView);
            }
            edge.label = views.label;
            edge.blockHeight = views.blockHeight;
            return Error{};
        });
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TreeEdge> ordered;
    ordered.reserve(read.size());
    for (std::size_t i = 0; i < read.size() && read[i].first < firstUndecoded; ++i)
        if (i == 0 || read[i].first != read[i - 1].first)  // else a value asked for twice
            ordered.push_back(read[i].second);
    check(undecoded.ok() ? failure : undecoded);
    return ordered;
}

// The forward search: dF of every value within `steps` of `from`, and the
// edges out of each distance level, level k holding the edges whose source is
// k away, in natural order.
struct Forward {
    Distances distance;
    std::vector<std::vector<TreeEdge>> edgesOutOf;
};

Forward searchForward(const ChainStore& store, std::uint32_t from, int steps, TreeTexts& texts) {
    Forward forward;
    (void)forward.distance.reach(from, 0);
    std::vector<std::uint32_t> level{from};
    for (int k = 0; k < steps && !level.empty(); ++k) {
        std::vector<TreeEdge> read = readLevel(store, "from", level, texts, Numbered::Every);
        std::vector<std::uint32_t> next;
        for (const TreeEdge& e : read)
            if (forward.distance.reach(e.to, k + 1)) next.push_back(e.to);
        forward.edgesOutOf.push_back(std::move(read));
        level = std::move(next);
    }
    return forward;
}

// The backward search: dT of the values that can lie on a walk of at most
// `steps` edges, those with dF(w) + dT(w) <= steps. Every value on a shortest
// way from such a value to `to` is such a value too, so leaving the others
// out changes no distance the listing asks for, and keeps the search inside
// what the forward search reached. A listed edge's target is at most
// steps - 1 from `to`.
Distances searchBackward(const ChainStore& store, std::uint32_t to, int steps, const Distances& forward,
                         TreeTexts& texts) {
    Distances distance;
    (void)distance.reach(to, 0);
    std::vector<std::uint32_t> level{to};
    for (int k = 0; k + 1 < steps && !level.empty(); ++k) {
        const std::vector<TreeEdge> read = readLevel(store, "to", level, texts, Numbered::Ends);
        std::vector<std::uint32_t> next;
        for (const TreeEdge& e : read) {
            if (e.from == TreeTexts::kNone) continue;  // a source the forward search never met
            const int f = forward.at(e.from);
            if (f == kFar || f + k + 1 > steps) continue;
            if (distance.reach(e.from, k + 1)) next.push_back(e.from);
        }
        level = std::move(next);
    }
    return distance;
}

// The stored nodes of the listed edges' ends after the node of `from`, in
// order of first appearance, source before target, from one read.
void addEndNodes(const ChainStore& store, const std::string& from, NetworkModel& network) {
    NodeSet shown;
    (void)shown.insert(network.Nodes->front());
    std::unordered_set<std::string> seen{from};
    std::vector<std::string> ends;
    for (const EdgeModel& e : *network.Edges)
        for (const std::string* end : {&e.From, &e.To})
            if (seen.insert(*end).second) ends.push_back(*end);

    Result<std::vector<NodeModel>> read = findEachIn<NodeModel>(store.nodes(), "id", ends);
    check(read.error);
    std::unordered_map<std::string, NodeModel> stored;
    for (NodeModel& n : read.value) stored.try_emplace(n.Id, std::move(n));  // the first of its id in natural order
    for (const std::string& end : ends) {
        auto found = stored.find(end);
        if (found != stored.end() && shown.insert(found->second)) network.Nodes->push_back(std::move(found->second));
    }
}

}  // namespace

NetworkModel pathsBetween(const ChainStore& store, std::string_view from, std::string_view to, int steps) {
    bool truncated = false;
    return pathsBetween(store, from, to, steps, 0, truncated);
}

NetworkModel pathsBetween(const ChainStore& store, std::string_view fromView, std::string_view toView, int steps,
                          std::int64_t maxEdges, bool& truncated) {
    truncated = false;
    const std::string from(fromView);
    const std::string to(toView);
    NetworkModel network;
    Result<NodeModel> self = findOne<NodeModel>(store.nodes(), Filter().eq("id", from));
    check(self.error);
    append(network.Nodes, std::move(self.value));

    TreeTexts texts;
    const Forward forward = searchForward(store, texts.intern(from), steps, texts);
    const std::uint32_t target = texts.find(to);
    if (target == TreeTexts::kNone || forward.distance.at(target) == kFar) return network;
    const Distances backward = searchBackward(store, target, steps, forward.distance, texts);

    // The identities of edgeInEdges over numbered ends.
    using Identity = EdgeIdentity<std::uint32_t>;
    std::unordered_set<Identity, EdgeIdentityHash<std::uint32_t>> gathered;
    std::size_t listed = 0;
    for (std::size_t k = 0; k < forward.edgesOutOf.size() && !truncated; ++k) {
        for (const TreeEdge& e : forward.edgesOutOf[k]) {
            const int t = backward.at(e.to);
            if (t == kFar || static_cast<int>(k) + 1 + t > steps) continue;
            const Identity identity{e.from, e.to, e.label, e.blockHeight};
            if (gathered.count(identity)) continue;
            if (maxEdges > 0 && listed >= static_cast<std::size_t>(maxEdges)) {
                truncated = true;
                logLine("path from " + from + " to " + to + " stopped at maxTreeEdges " + std::to_string(maxEdges));
                break;
            }
            (void)gathered.insert(identity);
            append(network.Edges, EdgeModel{std::string(texts.text(e.txid)), std::string(texts.text(e.from)),
                                            std::string(texts.text(e.to)), e.label, std::string(texts.text(e.arrows)),
                                            e.blockHeight});
            ++listed;
        }
    }
    if (network.Edges) addEndNodes(store, from, network);
    return network;
}

}  // namespace chainflow
