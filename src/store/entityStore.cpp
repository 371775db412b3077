/*
 * Keeps the progress and the results of the entity grouping and reads the edges it works on.
 * EntityState guards the progress record: acquire() learns the stored version and takes the lease,
 * each save() writes only over that version and moves it up by one, and release() ends the lease
 * early. applyEntityPlan() writes a batch without looking at the lease or the progress record, so
 * its caller must hold the lease. Edge reads pass through placed(), which turns each borrowed
 * document into a PlacedEdge that owns its bytes.
 */
#include "store/entityStore.hpp"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/leaseOwner.hpp"

namespace chainflow {

namespace {

// The grouping has one progress record, found by this name; save() sets the name on every write so
// that stateFilter() goes on matching it.
constexpr std::string_view kStateName = "entities";

// Holds `visit` by reference, so the result may be used only while `visit` lives, as within one
// find call.
DocumentStore::Visit placed(const std::function<Error(PlacedEdge&&)>& visit) {
    return [&visit](DocumentStore::Found f) {
        Result<PlacedEdge> e = PlacedEdge::of(f.doc);
        if (!e.ok()) return std::move(e.error);
        return visit(std::move(e.value));
    };
}

Filter stateFilter() { return Filter().eq("name", std::string(kStateName)); }

// One document holding the keys to set: {key: value}.
template <class T>
void setDoc(BsonDoc& doc, std::string_view key, const T& value) {
    check(bsonrecord::appendValue(doc.get(), key, value));
}

}  // namespace

Result<PlacedEdge> PlacedEdge::of(const bson_t* doc) {
    using R = Result<PlacedEdge>;
    PlacedEdge e;
    // The document found is valid only during the visit, so the bytes are copied first and the
    // iterator runs over the copy. The text views then point into a heap block whose address stays
    // the same when the PlacedEdge is moved.
    e.raw_ = std::make_unique<std::uint8_t[]>(doc->len);
    std::memcpy(e.raw_.get(), bson_get_data(doc), doc->len);
    bson_iter_t it;
    if (!bson_iter_init_from_data(&it, e.raw_.get(), doc->len))
        return R::failure(Error::make(ErrorKind::BadReply, "stored document is not valid BSON"));
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        const bson_type_t type = bson_iter_type(&it);
        auto text = [&](std::string_view& out) -> Error {
            // A null leaves the view empty, just as a missing key does.
            if (type == BSON_TYPE_NULL) return {};
            if (type != BSON_TYPE_UTF8) return bsonrecord::wrongType(key, "a string");
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            out = std::string_view(s, len);
            return {};
        };
        Error read;
        if (key == "_id") {
            if (type == BSON_TYPE_OID) {
                e.documentId.assign(reinterpret_cast<const char*>(bson_iter_oid(&it)->bytes), 12);
            } else {
                // An _id of another type is wrapped as a one-element document, so its type counts
                // as well as its value: the number 1 gives 11 bytes as an int32 and 15 as an
                // int64.
                BsonDoc one;
                bson_append_iter(one.get(), "", 0, &it);
                e.documentId.assign(reinterpret_cast<const char*>(bson_get_data(one.get())), one.get()->len);
            }
        } else if (key == "txid") read = text(e.txid);
        else if (key == "from") read = text(e.from);
        else if (key == "to") read = text(e.to);
        else if (key == "label") read = bsonrecord::readValue(&it, key, e.label);
        else if (key == "blockheight") read = bsonrecord::readValue(&it, key, e.blockHeight);
        if (!read.ok()) return R::failure(std::move(read));
    }
    return R::success(std::move(e));
}

EntityCollections entityCollections(const ChainStore& store) {
    const DocumentStore* documents = &store.documents();
    return EntityCollections{{documents, "entities"}, {documents, "entityInfo"}, {documents, "entityState"}};
}

Error ensureEntityIndexes(const EntityCollections& c) {
    if (Error e = c.members.store->createUniqueIndex(c.members.name, {"address"}); !e.ok()) return e;
    if (Error e = c.members.store->createIndex(c.members.name, {"entity", "address"}); !e.ok()) return e;
    if (Error e = c.members.store->createIndex(c.members.name, {"entity"}); !e.ok()) return e;
    if (Error e = c.info.store->createUniqueIndex(c.info.name, {"entity"}); !e.ok()) return e;
    // save() relies on this index: of two processes that both found no record, only one can insert
    // it.
    return c.state.store->createUniqueIndex(c.state.name, {"name"});
}

Result<EntityStateModel> readEntityState(const Collection& state) {
    Result<EntityStateModel> found = findOne<EntityStateModel>(state, stateFilter());
    // No record reads as version 0, which makes the next save() insert instead of replace.
    if (found.error.isNotFound()) return Result<EntityStateModel>::success(EntityStateModel{});
    return found;
}

EntityState::EntityState(const Collection& state, std::chrono::seconds leaseFor)
    : state_(state), leaseFor_(leaseFor), owner_(leaseOwnerName()) {}

// A compare-and-set: with version_ 7 it writes version 8, and only over a stored 7. The record's
// name, version, owner and lease are changed even when the write fails.
Error EntityState::save(EntityStateModel& record) {
    record.Name = std::string(kStateName);
    record.Version = version_ + 1;
    record.Owner = owner_;
    record.LeaseUntil = leaseClockMs() + leaseFor_.count() * 1000;
    Error e = version_ == 0 ? insertOne(state_, record)
                            : replaceOne(state_, Filter(stateFilter()).eq("version", version_), record);
    if (e.ok()) {
        ++version_;
        return {};
    }
    // A write whose answer was lost may have been applied, and an insert the
    // unique index refused was another's: the stored record tells.
    Result<EntityStateModel> now = readEntityState(state_);
    // NotFound only says that the expected version was not there, so the read's own failure is
    // returned then; otherwise the write's error tells more.
    if (!now.ok()) return e.isNotFound() ? std::move(now.error) : e;
    if (now.value.Owner == owner_ && now.value.Version == version_ + 1) {
        ++version_;
        return {};
    }
    // The stored version has not moved, so nobody took the record and the write itself failed: its
    // own error is returned, not a lost lease. At version 0 this also needs an empty owner,
    // meaning that still no record is stored.
    if (!e.isNotFound() && now.value.Version == version_ && (version_ > 0 || now.value.Owner.empty())) return e;
    return Error::make(ErrorKind::BadInput, "the entity grouping lost its lease on the database to another process");
}

Result<EntityStateModel> EntityState::acquire(std::chrono::seconds patience) {
    using R = Result<EntityStateModel>;
    // A steady clock, so setting the system time does not change how long the wait lasts.
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    bool told = false;
    for (;;) {
        R found = readEntityState(state_);
        if (!found.ok()) return found;
        EntityStateModel record = std::move(found.value);
        // No record has an empty owner, and release() leaves LeaseUntil at 0, so both count as
        // free at once.
        const bool free = record.Owner.empty() || record.LeaseUntil < leaseClockMs() || leaseOwnerGone(record.Owner);
        if (!free) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return R::failure(Error::make(
                    ErrorKind::BadInput, fmt::format("another entity update ({}) holds this database", record.Owner)));
            if (!told)
                logLine(fmt::format("another entity update ({}) holds this database; waiting for its lease",
                                    record.Owner));
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // save() compares against the version just read. If another process writes in between, it
        // returns BadInput and the loop starts over with a fresh read.
        version_ = record.Version;
        Error e = save(record);
        if (e.kind == ErrorKind::BadInput) continue;  // another process was quicker
        if (!e.ok()) return R::failure(std::move(e));
        return R::success(std::move(record));
    }
}

// Does not go through save(), which would renew the lease. Failures are ignored, since an
// unreleased lease still runs out at its LeaseUntil.
void EntityState::release() {
    Result<EntityStateModel> found = readEntityState(state_);
    if (!found.ok() || found.value.Owner != owner_ || found.value.Version != version_) return;
    found.value.LeaseUntil = 0;
    BsonDoc doc;
    found.value.Version = version_ + 1;
    if (!toBson(found.value, doc).ok()) return;
    if (state_.store->replace(state_.name, Filter(stateFilter()).eq("version", version_), doc.get()).ok()) ++version_;
}

Error applyEntityPlan(const EntityCollections& c, const EntityPlanModel& plan) {
    // The documents that the statements borrow live as long as the call.
    std::vector<std::unique_ptr<BsonDoc>> fields;
    // Each BsonDoc has its own allocation, so growth of `fields` does not move the bson_t that
    // earlier statements point to.
    auto set = [&fields](std::string_view key, const auto& value) {
        fields.push_back(std::make_unique<BsonDoc>());
        setDoc(*fields.back(), key, value);
        return fields.back()->get();
    };
    std::vector<SetStatement> members;
    members.reserve(plan.Moves.size() + plan.Members.size());
    // Once applied, a move finds no members left under From, so repeating it changes nothing. This
    // needs a plan in which no move leads to an entity that an earlier move emptied: after B to C
    // and then A to B, a second run would carry A's former members on to C.
    for (const EntityMoveModel& move : plan.Moves)
        members.push_back({Filter().eq("entity", move.From), set("entity", move.To), SetStatement::Scope::EveryMatch});
    for (const EntityModel& member : plan.Members)
        members.push_back(
            {Filter().eq("address", member.Address), set("entity", member.Entity), SetStatement::Scope::FirstOrInsert});
    if (Error e = c.members.store->updateMany(c.members.name, members); !e.ok()) return e;

    std::vector<SetStatement> infos;
    infos.reserve(plan.Infos.size());
    // Sizes and heights are set as final values, not added to, so a second run writes the same
    // numbers. A new document gets its "entity" key from the filter.
    for (const EntityInfoModel& info : plan.Infos) {
        fields.push_back(std::make_unique<BsonDoc>());
        bson_t* doc = fields.back()->get();
        BSON_APPEND_INT64(doc, "size", info.Size);
        BSON_APPEND_INT64(doc, "firstHeight", info.FirstHeight);
        BSON_APPEND_INT64(doc, "lastHeight", info.LastHeight);
        infos.push_back({Filter().eq("entity", info.Entity), doc, SetStatement::Scope::FirstOrInsert});
    }
    if (Error e = c.info.store->updateMany(c.info.name, infos); !e.ok()) return e;
    if (plan.Dropped.empty()) return {};
    // Deleting again matches nothing, which is no failure; only the error of the result matters
    // here.
    return c.info.store->remove(c.info.name, Filter().in("entity", plan.Dropped)).error;
}

// `skip` counts documents, so with 1000 the first edge visited is the 1001st in natural order.
Error scanEdges(const Collection& edges, std::int64_t skip, const std::function<Error(PlacedEdge&&)>& visit) {
    return edges.store->find(edges.name, Filter{}, FindOptions{.skip = skip}, placed(visit));
}

Result<std::vector<PlacedEdge>> placedEdgesWith(const Collection& edges, std::string_view key,
                                                const std::vector<std::string_view>& values) {
    Result<std::vector<PlacedEdge>> read;
    if (values.empty()) return read;
    // placed() keeps a reference to this function, so it is a named local that outlasts the read.
    std::function<Error(PlacedEdge&&)> append = [&read](PlacedEdge&& e) {
        read.value.push_back(std::move(e));
        return Error{};
    };
    read.error = edges.store->findIn(edges.name, key, values, placed(append));
    return read;
}

}  // namespace chainflow
