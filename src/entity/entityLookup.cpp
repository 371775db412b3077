/*
 * Answers questions about entities from the stored member and info records. A member record ties
 * an address to its entity, and an info record holds that entity's size and heights. An address
 * with no member record counts as its own entity, a rule all three lookups keep. The view
 * entityOfAddress returns is what visitEntityMembers takes, and its grouped() decides between
 * reading the store and giving the id alone.
 */
#include "entity/entityLookup.hpp"

#include <unordered_map>

#include "store/entityStore.hpp"

namespace chainflow {

Result<std::optional<EntityView>> entityOfAddress(const ChainStore& store, const std::string& address) {
    using R = Result<std::optional<EntityView>>;
    const EntityCollections c = entityCollections(store);
    Result<EntityModel> member = findOne<EntityModel>(c.members, Filter().eq("address", address));
    if (member.ok()) {
        Result<EntityInfoModel> info = findOne<EntityInfoModel>(c.info, Filter().eq("entity", member.value.Entity));
        // A member record whose info record is not found ends as a failure, not as an ungrouped
        // address.
        if (!info.ok()) return R::failure(std::move(info.error));
        return R::success(EntityView{member.value.Entity, info.value.Size, info.value.FirstHeight, info.value.LastHeight});
    }
    // Only "not found" goes on to the graph nodes; a failed read must not pass for an ungrouped
    // address.
    if (!member.error.isNotFound()) return R::failure(std::move(member.error));
    Result<NodeModel> node = findOne<NodeModel>(store.nodes(), Filter().eq("id", address).eq("type", std::string("address")));
    // Tested before ok(), since an unknown address is a successful empty answer here.
    if (node.error.isNotFound()) return R::success(std::nullopt);
    if (!node.ok()) return R::failure(std::move(node.error));
    return R::success(EntityView{address, 1, std::nullopt, std::nullopt});
}

Error visitEntityMembers(const ChainStore& store, const EntityView& entity, std::int64_t skip,
                         std::optional<std::int64_t> limit, const std::function<Error(std::string&&)>& visit) {
    // The single member sits at position 0, so a skip of 1 or a limit of 0 visits nothing and
    // still succeeds.
    if (!entity.grouped()) return skip == 0 && limit.value_or(1) > 0 ? visit(std::string(entity.Entity)) : Error{};
    const EntityCollections c = entityCollections(store);
    return c.members.store->find(c.members.name, Filter().eq("entity", entity.Entity),
                                 FindOptions{.limit = limit, .skip = skip, .ascendingKey = "address"},
                                 [&](DocumentStore::Found f) {
                                     EntityModel m;
                                     if (Error e = fromBson(f.doc, m); !e.ok()) return e;
                                     return visit(std::move(m.Address));
                                 });
}

Result<std::vector<std::string>> entityIdsOf(const ChainStore& store, const std::vector<std::string>& addresses) {
    Result<std::vector<EntityModel>> members =
        findEachIn<EntityModel>(entityCollections(store).members, "address", addresses);
    if (!members.ok()) return Result<std::vector<std::string>>::failure(std::move(members.error));
    std::unordered_map<std::string_view, std::string_view> entityOf;
    // The map holds views into `members`, which must stay alive and unchanged until the ids are
    // copied out.
    for (const EntityModel& m : members.value) entityOf.emplace(m.Address, m.Entity);
    std::vector<std::string> ids;
    ids.reserve(addresses.size());
    for (const std::string& a : addresses) {
        auto it = entityOf.find(a);
        // One id per input, duplicates included, so ids[i] belongs to addresses[i].
        ids.emplace_back(it == entityOf.end() ? std::string_view(a) : it->second);
    }
    return Result<std::vector<std::string>>::success(std::move(ids));
}

}  // namespace chainflow
