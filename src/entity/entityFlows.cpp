/*
 * Works out what an entity received from others and sent to them. A stored edge runs either from
 * an input address to its transaction or from a transaction to an output address, and the end that
 * equals the txid tells which. entityFlows() reads the edges at the entity's addresses, sorts
 * their transactions into those it sends and those that only pay it, then reads the edges of each
 * group to find the other side. FlowSums totals and orders each list. A failed read ends the whole
 * call with its error, with no partial answer.
 */
#include "entity/entityFlows.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "entity/entityGrouping.hpp"

namespace chainflow {

namespace {

// Sums per other entity; the key is the entity id, none for no entity.
class FlowSums {
public:
    // Each call counts as one transaction, so callers add up a transaction's payments before
    // calling.
    void add(const std::optional<std::string>& entity, double amount) {
        Sum& s = sums_[entity];
        s.amount += amount;
        ++s.count;
    }

    std::vector<EntityFlowModel> ordered() const {
        std::vector<EntityFlowModel> out;
        out.reserve(sums_.size());
        for (const auto& [entity, s] : sums_) out.push_back({entity, s.amount, s.count});
        std::sort(out.begin(), out.end(), [](const EntityFlowModel& a, const EntityFlowModel& b) {
            if (a.Amount != b.Amount) return a.Amount > b.Amount;
            // Needed because `<` on optionals puts an empty one first, while no entity belongs
            // last among equal amounts.
            if (a.Entity.has_value() != b.Entity.has_value()) return a.Entity.has_value();
            return a.Entity < b.Entity;
        });
        // Cut only after sorting, so the entities with the smallest amounts are the ones dropped.
        if (out.size() > kMostFlowEntities) out.resize(kMostFlowEntities);
        return out;
    }

private:
    struct Sum {
        double amount = 0;
        std::int64_t count = 0;
    };
    std::map<std::optional<std::string>, Sum> sums_;
};

bool isInput(const EdgeModel& e) { return e.To == e.Txid; }
bool isOutput(const EdgeModel& e) { return e.From == e.Txid; }

// Every edge whose `key` is one of `values`, in reads of 10,000 values.
Result<std::vector<EdgeModel>> edgesWith(const ChainStore& store, std::string_view key,
                                         const std::vector<std::string>& values) {
    return findEachIn<EdgeModel>(store.edges(), key, values);
}

}  // namespace

Result<EntityFlowsModel> entityFlows(const ChainStore& store, const EntityView& entity) {
    using R = Result<EntityFlowsModel>;
    std::vector<std::string> members;
    if (Error e = visitEntityMembers(store, entity, 0, std::nullopt,
                                     [&](std::string&& m) {
                                         members.push_back(std::move(m));
                                         return Error{};
                                     });
        !e.ok())
        return R::failure(std::move(e));
    // Holds views into `members`, which must stay unchanged from here on.
    const std::unordered_set<std::string_view> inEntity(members.begin(), members.end());

    Result<std::vector<EdgeModel>> spending = edgesWith(store, "from", members);
    if (!spending.ok()) return R::failure(std::move(spending.error));
    Result<std::vector<EdgeModel>> paying = edgesWith(store, "to", members);
    if (!paying.ok()) return R::failure(std::move(paying.error));

    // The transactions with an input address in the entity, in the order met.
    std::vector<std::string> sentBy;
    std::unordered_set<std::string_view> sending;
    for (const EdgeModel& e : spending.value)
        if (isInput(e) && sending.insert(e.To).second) sentBy.push_back(e.To);
    // The others that pay it, each with the sum paid.
    std::vector<std::string> payers;
    std::unordered_map<std::string_view, double> paid;
    for (const EdgeModel& e : paying.value) {
        // Needs `sending` complete: a transaction the entity sends from is no receipt, even when
        // it returns change to one of the entity's addresses.
        if (!isOutput(e) || sending.count(e.From)) continue;
        auto [at, added] = paid.emplace(e.From, 0.0);
        if (added) payers.push_back(e.From);
        at->second += e.Label;
    }

    EntityFlowsModel flows;
    {
        Result<std::vector<EdgeModel>> out = edgesWith(store, "from", sentBy);
        if (!out.ok()) return R::failure(std::move(out.error));
        std::vector<std::string> receivers;
        std::vector<const EdgeModel*> outside;
        for (const EdgeModel& e : out.value) {
            // Payments back into the entity are not sent value and are left out.
            if (!isOutput(e) || inEntity.count(e.To)) continue;
            // `outside` and `receivers` grow together, since the id at position i of the lookup
            // below is taken as the entity paid by edge i.
            outside.push_back(&e);
            receivers.push_back(e.To);
        }
        Result<std::vector<std::string>> ids = entityIdsOf(store, receivers);
        if (!ids.ok()) return R::failure(std::move(ids.error));
        // One transaction counts once per entity it paid.
        std::map<std::pair<std::string_view, std::string_view>, double> perTx;
        std::vector<std::pair<std::string_view, std::string_view>> order;
        for (std::size_t i = 0; i < outside.size(); ++i) {
            // Two outputs of 1 and 2 coins from one transaction to addresses of the same entity
            // meet under one key, giving an amount of 3 and a count of 1. Were the addresses in
            // two entities, the transaction would count once for each.
            auto [at, added] = perTx.emplace(std::pair<std::string_view, std::string_view>(outside[i]->From, ids.value[i]), 0.0);
            if (added) order.push_back(at->first);
            at->second += outside[i]->Label;
        }
        FlowSums sums;
        for (const auto& key : order) sums.add(std::string(key.second), perTx.at(key));
        flows.Sent = sums.ordered();
    }
    {
        Result<std::vector<EdgeModel>> in = edgesWith(store, "to", payers);
        if (!in.ok()) return R::failure(std::move(in.error));
        Result<std::vector<EdgeModel>> out = edgesWith(store, "from", payers);
        if (!out.ok()) return R::failure(std::move(out.error));
        std::unordered_map<std::string_view, std::vector<std::string_view>> inputs;
        for (const EdgeModel& e : in.value)
            if (isInput(e)) inputs[e.To].push_back(e.From);
        std::unordered_map<std::string_view, std::vector<std::pair<double, std::string_view>>> outputs;
        for (const EdgeModel& e : out.value)
            if (isOutput(e)) outputs[e.From].emplace_back(e.Label, e.To);
        // The first input address of each payer that has one and is no mixing transaction.
        std::vector<std::string> firstInputs;
        std::vector<bool> credited(payers.size(), false);
        for (std::size_t i = 0; i < payers.size(); ++i) {
            const auto found = inputs.find(payers[i]);
            if (found == inputs.end()) continue;
            const std::unordered_set<std::string_view> distinct(found->second.begin(), found->second.end());
            // A payer with two or more distinct input addresses that pays the same amount to
            // different addresses, say 0.5 to each of two, is taken for mixing and stays
            // uncredited. With a single input address equal payments do not matter.
            if (distinct.size() >= 2 && paysEqualAmounts(outputs[payers[i]])) continue;
            credited[i] = true;
            firstInputs.emplace_back(found->second.front());
        }
        Result<std::vector<std::string>> ids = entityIdsOf(store, firstInputs);
        if (!ids.ok()) return R::failure(std::move(ids.error));
        FlowSums sums;
        // `ids` has a place only for credited payers, so `k` advances only for them: if the first
        // and third of three payers are credited, the third takes id 1. The second is summed under
        // no entity, so its amount still shows in the list.
        for (std::size_t i = 0, k = 0; i < payers.size(); ++i)
            sums.add(credited[i] ? std::optional<std::string>(ids.value[k++]) : std::nullopt, paid.at(payers[i]));
        flows.Received = sums.ordered();
    }
    return R::success(std::move(flows));
}

}  // namespace chainflow
