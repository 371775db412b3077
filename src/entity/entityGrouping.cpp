#include "entity/entityGrouping.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/runAtOnce.hpp"
#include "store/entityStore.hpp"
#include "store/walkState.hpp"

namespace chainflow {

namespace {

constexpr std::chrono::seconds kLease{120};
// A batch's plan goes into the progress record, a document of at most 16 MiB;
// a plan above this is split.
constexpr std::size_t kMostPlanBytes = 12u << 20;
// The lookups of a batch's transactions go in up to this many pieces at once,
// each of at least kLeastPieceValues transactions.
constexpr std::size_t kReadPieces = 4;
constexpr std::size_t kLeastPieceValues = 256;

// One transaction that joins its input addresses.
struct JoiningTx {
    std::vector<std::string_view> inputs;  // distinct, in natural order of their edges
    std::int64_t height = 0;
};

// A transaction met in a batch, with its first edge in the batch.
struct Candidate {
    std::string_view txid;
    std::size_t index = 0;  // of its first input edge in the batch
};

// What the lookups of a batch found for its candidates.
struct CandidateEdges {
    std::string firstInputId;  // the document of its first input edge in natural order
    std::vector<std::string_view> inputs;
    std::vector<std::pair<double, std::string_view>> outputs;
};

// The union-find of one batch over entity ids, from the sizes stored before it.
class BatchUnion {
public:
    struct Entity {
        std::string parent;
        EntityInfoModel info;
        bool stored = false;      // "entityInfo" held it before the batch
        bool heights = false;     // info's heights are set
    };

    explicit BatchUnion(std::unordered_map<std::string, EntityInfoModel> stored) : stored_(std::move(stored)) {}

    std::string find(const std::string& id) {
        std::string root = id;
        while (true) {
            const std::string& parent = entity(root).parent;
            if (parent == root) break;
            root = parent;
        }
        std::string at = id;
        while (at != root) {  // path compression
            Entity& e = entities_.at(at);
            std::string next = std::move(e.parent);
            e.parent = root;
            at = std::move(next);
        }
        return root;
    }

    // Joins the entities of `roots` (distinct roots, in the order met) for a
    // transaction at `height`; returns the one that keeps its id.
    const std::string& join(const std::vector<std::string>& roots, std::int64_t height) {
        std::size_t winner = 0;
        for (std::size_t i = 1; i < roots.size(); ++i)
            if (entity(roots[i]).info.Size > entity(roots[winner]).info.Size) winner = i;
        Entity& w = entity(roots[winner]);
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (i == winner) continue;
            Entity& other = entities_.at(roots[i]);
            other.parent = roots[winner];
            w.info.Size += other.info.Size;
            if (other.heights) widen(w, other.info.FirstHeight, other.info.LastHeight);
        }
        widen(w, height, height);
        return roots[winner];
    }

    const Entity& at(const std::string& id) { return entity(id); }

private:
    static void widen(Entity& e, std::int64_t first, std::int64_t last) {
        e.info.FirstHeight = e.heights ? std::min(e.info.FirstHeight, first) : first;
        e.info.LastHeight = e.heights ? std::max(e.info.LastHeight, last) : last;
        e.heights = true;
    }

    Entity& entity(const std::string& id) {
        auto it = entities_.find(id);
        if (it != entities_.end()) return it->second;
        Entity e{id, EntityInfoModel{id, 1, 0, 0}, false, false};
        if (auto s = stored_.find(id); s != stored_.end()) {
            e.info = s->second;
            e.stored = e.heights = true;
        }
        return entities_.emplace(id, std::move(e)).first->second;
    }

    std::unordered_map<std::string, EntityInfoModel> stored_;
    std::unordered_map<std::string, Entity> entities_;
};

// `values` without repeats, each where it first appears.
template <class Text>
std::vector<Text> distinctInOrder(std::vector<Text> values) {
    std::vector<Text> out;
    out.reserve(values.size());  // the views in `seen` stay valid
    std::unordered_set<std::string_view> seen;
    for (Text& v : values)
        if (!seen.count(v)) {
            out.push_back(std::move(v));
            seen.insert(out.back());
        }
    return out;
}

class Grouper {
public:
    Grouper(const ChainStore& store, const GroupingConfig& config, EntityState& state, EntityStateModel& record,
            std::optional<std::int64_t> heightLimit)
        : store_(store),
          collections_(entityCollections(store)),
          config_(config),
          state_(state),
          record_(record),
          heightLimit_(heightLimit) {}

    Error run() {
        const EntityCountsModel& done = record_.Done;
        bool checking = done.Edges > 0;
        bool beyond = false;
        const std::size_t batchEdges = static_cast<std::size_t>(std::max<std::int64_t>(1, config_.batchEdges));
        std::vector<PlacedEdge> incoming;
        Error scanned =
            scanEdges(store_.edges(), checking ? done.Edges - 1 : 0, [&](PlacedEdge&& placed) -> Error {
                if (checking) {
                    checking = false;
                    if (placed.txid != done.LastTxid || placed.from != done.LastFrom || placed.to != done.LastTo)
                        return changedEdges();
                    return {};
                }
                if (heightLimit_ && placed.blockHeight > *heightLimit_) {
                    beyond = true;
                    return Error::make(ErrorKind::NotFound, "the fast walk's stored blocks end here");
                }
                incoming.push_back(std::move(placed));
                if (incoming.size() < batchEdges) return {};
                return step(std::exchange(incoming, {}));
            });
        if (!scanned.ok() && !beyond) return scanned;
        if (checking) return changedEdges();
        if (!incoming.empty())
            if (Error e = step(std::move(incoming)); !e.ok()) return e;
        while (current_)
            if (Error e = step({}); !e.ok()) return e;
        return {};
    }

private:
    // A batch read, with what the lookups found for the transactions met in it.
    struct Prepared {
        std::vector<PlacedEdge> edges;  // its first edge follows record_.Done.Edges once the batch before is written
        std::vector<Candidate> candidates;
        std::unordered_map<std::string_view, CandidateEdges> found;  // by txid
        std::vector<PlacedEdge> looked;  // what the lookups read, which `found` views
        Error error;
    };

    Error changedEdges() const {
        return Error::make(ErrorKind::BadInput,
                           fmt::format("the stored edges are not those grouped (edge {} differs or is gone); drop "
                                       "\"entities\", \"entityInfo\" and \"entityState\" to group them again",
                                       record_.Done.Edges));
    }

    // Writes the batch read before while the lookups of `next` run; `next`
    // then waits to be written. An empty `next` writes what waits.
    Error step(std::vector<PlacedEdge> next) {
        std::optional<Prepared> prepared;
        std::vector<PlacedEdge> left;
        Error written;
        std::vector<std::function<void()>> jobs;
        if (!next.empty()) jobs.emplace_back([&] { prepared = prepare(std::move(next)); });
        if (current_) jobs.emplace_back([&] { written = commit(*current_, left); });
        runAtOnce(jobs);
        if (!written.ok()) return written;
        if (prepared && !prepared->error.ok()) return prepared->error;
        if (!left.empty()) {
            // A plan too large for one write left edges over: they go first, and
            // the next batch is looked up again with them.
            if (prepared) std::move(prepared->edges.begin(), prepared->edges.end(), std::back_inserter(left));
            prepared = prepare(std::move(left));
            if (!prepared->error.ok()) return prepared->error;
        }
        current_ = std::move(prepared);
        return {};
    }

    Prepared prepare(std::vector<PlacedEdge> edges) const {
        Prepared p;
        p.edges = std::move(edges);
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < p.edges.size(); ++i) {
            const PlacedEdge& e = p.edges[i];
            if (!e.to.empty() && e.to == e.txid && seen.insert(e.to).second) p.candidates.push_back({e.to, i});
        }
        p.error = readCandidates(p);
        return p;
    }

    // Groups the transactions whose first input edge lies in a prefix of
    // `batch` (all of it unless its plan is too large); the rest goes to `left`.
    Error commit(Prepared& batch, std::vector<PlacedEdge>& left) {
        std::size_t taken = batch.candidates.size();
        for (;;) {
            const std::size_t consumed = taken == batch.candidates.size() ? batch.edges.size() : batch.candidates[taken].index;
            EntityPlanModel plan;
            if (Error e = makePlan(batch, std::span(batch.candidates.data(), taken), consumed, plan); !e.ok()) return e;
            BsonDoc encoded;
            if (Error e = toBson(plan, encoded); !e.ok()) return e;
            if (encoded.get()->len > kMostPlanBytes && taken > 1) {
                taken /= 2;
                continue;
            }
            if (Error e = write(std::move(plan)); !e.ok()) return e;
            left.assign(std::make_move_iterator(batch.edges.begin() + static_cast<std::ptrdiff_t>(consumed)),
                        std::make_move_iterator(batch.edges.end()));
            return {};
        }
    }

    // The input edges of every candidate, then the output edges of those that
    // may join addresses (two or more distinct input addresses, first met
    // here), each read in pieces side by side: the store answers reads in
    // parallel, and the pieces keep each value's edges in natural order.
    Error readCandidates(Prepared& p) const {
        std::vector<std::string_view> txids;
        txids.reserve(p.candidates.size());
        for (const Candidate& c : p.candidates) txids.push_back(c.txid);
        for (std::string_view t : txids) p.found.emplace(t, CandidateEdges{});
        Result<std::vector<PlacedEdge>> in = readInPieces("to", txids);
        if (!in.ok()) return std::move(in.error);
        for (PlacedEdge& e : in.value) {
            auto c = p.found.find(e.to);
            if (c == p.found.end()) continue;
            if (c->second.firstInputId.empty()) c->second.firstInputId = std::move(e.documentId);
            c->second.inputs.push_back(e.from);
        }
        std::vector<std::string_view> joining;
        for (const Candidate& candidate : p.candidates) {
            CandidateEdges& c = p.found.at(candidate.txid);
            c.inputs = distinctInOrder(std::move(c.inputs));
            if (c.inputs.size() >= 2 && c.firstInputId == p.edges[candidate.index].documentId)
                joining.push_back(candidate.txid);
        }
        Result<std::vector<PlacedEdge>> out = readInPieces("from", joining);
        if (!out.ok()) return std::move(out.error);
        for (PlacedEdge& e : out.value)
            if (auto c = p.found.find(e.from); c != p.found.end()) c->second.outputs.emplace_back(e.label, e.to);
        // The views into both reads stay valid as their edges move: each owns its document.
        p.looked = std::move(in.value);
        std::move(out.value.begin(), out.value.end(), std::back_inserter(p.looked));
        return {};
    }

    Result<std::vector<PlacedEdge>> readInPieces(std::string_view key, const std::vector<std::string_view>& values) const {
        Result<std::vector<PlacedEdge>> all;
        if (values.empty()) return all;
        const std::size_t pieces = std::clamp<std::size_t>(values.size() / kLeastPieceValues, 1, kReadPieces);
        std::vector<std::vector<std::string_view>> parts(pieces);
        for (std::size_t i = 0; i < values.size(); ++i) parts[i * pieces / values.size()].push_back(values[i]);
        std::vector<Result<std::vector<PlacedEdge>>> read(pieces);
        std::vector<std::function<void()>> jobs;
        for (std::size_t k = 0; k < pieces; ++k)
            jobs.emplace_back([&, k] { read[k] = placedEdgesWith(store_.edges(), key, parts[k]); });
        runAtOnce(jobs);
        for (Result<std::vector<PlacedEdge>>& r : read) {
            if (!r.ok()) return Result<std::vector<PlacedEdge>>::failure(std::move(r.error));
            std::move(r.value.begin(), r.value.end(), std::back_inserter(all.value));
        }
        return all;
    }

    // The plan of the first `candidates` of the batch, `consumed` edges long.
    Error makePlan(const Prepared& batch, std::span<const Candidate> candidates, std::size_t consumed,
                   EntityPlanModel& plan) const {
        const std::vector<PlacedEdge>& edges = batch.edges;
        const std::unordered_map<std::string_view, CandidateEdges>& found = batch.found;
        EntityCountsModel& after = plan.After;
        after = record_.Done;
        after.Edges += static_cast<std::int64_t>(consumed);
        const PlacedEdge& last = edges[consumed - 1];
        after.LastTxid = last.txid;
        after.LastFrom = last.from;
        after.LastTo = last.to;

        std::vector<JoiningTx> joining;
        for (const Candidate& candidate : candidates) {
            const CandidateEdges& c = found.at(candidate.txid);
            // Grouped already when its first input edge lies before the batch.
            if (c.firstInputId != edges[candidate.index].documentId) continue;
            ++after.Transactions;
            if (c.inputs.size() < 2) continue;
            if (paysEqualAmounts(c.outputs)) {
                ++after.Mixing;
                continue;
            }
            ++after.Joining;
            joining.push_back({c.inputs, edges[candidate.index].blockHeight});
        }
        if (joining.empty()) return {};

        std::vector<std::string> addresses;
        {
            std::unordered_set<std::string_view> seen;
            for (const JoiningTx& tx : joining)
                for (std::string_view a : tx.inputs)
                    if (seen.insert(a).second) addresses.emplace_back(a);
        }
        Result<std::vector<EntityModel>> members = findEachIn<EntityModel>(collections_.members, "address", addresses);
        if (!members.ok()) return std::move(members.error);
        std::unordered_map<std::string_view, std::string_view> entityOf;
        std::vector<std::string> ids;  // the stored entities met, in the order met
        for (const EntityModel& m : members.value)
            if (entityOf.emplace(m.Address, m.Entity).second) ids.push_back(m.Entity);
        ids = distinctInOrder(std::move(ids));
        Result<std::vector<EntityInfoModel>> infos = findEachIn<EntityInfoModel>(collections_.info, "entity", ids);
        if (!infos.ok()) return std::move(infos.error);
        std::unordered_map<std::string, EntityInfoModel> stored;
        for (EntityInfoModel& info : infos.value) stored.emplace(info.Entity, std::move(info));

        BatchUnion groups(std::move(stored));
        std::vector<std::string> touched;
        for (const JoiningTx& tx : joining) {
            std::vector<std::string> roots;
            for (std::string_view a : tx.inputs) {
                auto known = entityOf.find(a);
                std::string root = groups.find(std::string(known == entityOf.end() ? a : known->second));
                if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
            }
            touched.push_back(groups.join(roots, tx.height));
        }

        for (const std::string& id : ids) {
            std::string root = groups.find(id);
            if (root == id) continue;
            if (groups.at(id).stored) plan.Dropped.push_back(id);
            plan.Moves.push_back({id, std::move(root)});
        }
        for (const std::string& a : addresses)
            if (!entityOf.count(a)) plan.Members.push_back({a, groups.find(a)});
        std::unordered_set<std::string> written;
        for (const std::string& t : touched) {
            std::string root = groups.find(t);
            if (!written.insert(root).second) continue;
            const BatchUnion::Entity& e = groups.at(root);
            if (!e.stored) ++after.Entities;
            plan.Infos.push_back(e.info);
            plan.Infos.back().Entity = root;
        }
        after.Entities -= static_cast<std::int64_t>(plan.Dropped.size());
        after.Addresses += static_cast<std::int64_t>(plan.Members.size());
        return {};
    }

    // The plan stored as pending, applied, then the progress moved on; a
    // plan without writes moves it on at once.
    Error write(EntityPlanModel plan) {
        if (plan.Moves.empty() && plan.Members.empty() && plan.Infos.empty() && plan.Dropped.empty()) {
            record_.Done = plan.After;
            return state_.save(record_);
        }
        record_.Pending.assign(1, std::move(plan));
        if (Error e = state_.save(record_); !e.ok()) return e;
        const EntityPlanModel& pending = record_.Pending.front();
        if (Error e = applyEntityPlan(collections_, pending); !e.ok()) return e;
        record_.Done = record_.Pending.front().After;
        record_.Pending.clear();
        return state_.save(record_);
    }

    const ChainStore& store_;
    EntityCollections collections_;
    const GroupingConfig& config_;
    EntityState& state_;
    EntityStateModel& record_;
    std::optional<std::int64_t> heightLimit_;
    std::optional<Prepared> current_;  // read and looked up, not written yet
};

}  // namespace

bool paysEqualAmounts(std::vector<std::pair<double, std::string_view>> outputs) {
    std::erase_if(outputs, [](const auto& o) { return std::isnan(o.first); });
    std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    for (std::size_t i = 1; i < outputs.size(); ++i)
        if (outputs[i].first == outputs[i - 1].first && outputs[i].second != outputs[i - 1].second) return true;
    return false;
}

Result<GroupingReport> updateEntities(const ChainStore& store, const GroupingConfig& config) {
    using R = Result<GroupingReport>;
    const EntityCollections collections = entityCollections(store);
    if (Error e = ensureEntityIndexes(collections); !e.ok()) return R::failure(std::move(e));
    EntityState state(collections.state, kLease);
    Result<EntityStateModel> acquired = state.acquire(config.patience);
    if (!acquired.ok()) return R::failure(std::move(acquired.error));
    EntityStateModel record = std::move(acquired.value);
    GroupingReport report{record.Done, record.Done};
    Error error;
    if (!record.Pending.empty()) {
        // The plan of a batch that an interruption left half written.
        error = applyEntityPlan(collections, record.Pending.front());
        if (error.ok()) {
            record.Done = record.Pending.front().After;
            record.Pending.clear();
            error = state.save(record);
        }
    }
    if (error.ok()) {
        Result<std::optional<std::int64_t>> limit = fastWalkStoredHeight(store);
        error = limit.ok() ? Grouper(store, config, state, record, limit.value).run() : std::move(limit.error);
    }
    state.release();
    report.after = record.Done;
    return R{std::move(report), std::move(error)};
}

std::string groupingSummary(const GroupingReport& report) {
    const EntityCountsModel& a = report.after;
    const EntityCountsModel& b = report.before;
    return fmt::format("entities: {} transactions grouped ({} joining, {} mixing left out); {} addresses in {} entities",
                       a.Transactions - b.Transactions, a.Joining - b.Joining, a.Mixing - b.Mixing, a.Addresses,
                       a.Entities);
}

}  // namespace chainflow
