// entityStore: the collections of the entity grouping, its progress record
// with its lease, the idempotent writes of a batch, and the reads of edges
// that the grouping needs (each with the identity of its stored document).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/result.hpp"
#include "store/chainStore.hpp"
#include "store/documentStore.hpp"
#include "store/entityRecords.hpp"

namespace chainflow {

// "entities", "entityInfo" and "entityState" of a chain store's database.
struct EntityCollections {
    Collection members;
    Collection info;
    Collection state;
};
EntityCollections entityCollections(const ChainStore& store);

// Makes the indexes: "entities" unique on address, ordinary on entity and on
// entity + address (docstore's hash indexes serve only lookups that name all
// their keys, MongoDB's serve a prefix too); "entityInfo" unique on entity;
// "entityState" unique on name. The first failure is returned.
Error ensureEntityIndexes(const EntityCollections& collections);

// The progress record, read and written only under its lease, each write a
// compare-and-set on its version.
class EntityState {
public:
    EntityState(const Collection& state, std::chrono::seconds leaseFor);

    // Takes the lease, waiting while another live process holds it, at most
    // `patience`. Returns the record as found (an empty one when none is stored).
    Result<EntityStateModel> acquire(std::chrono::seconds patience);
    // Writes `record` (its version, owner and lease are set here) and renews
    // the lease. BadInput when another process took the record meanwhile.
    Error save(EntityStateModel& record);
    // Gives the lease up (best effort).
    void release();

private:
    Collection state_;
    std::chrono::seconds leaseFor_;
    std::string owner_;
    std::int64_t version_ = 0;  // of the record as last written or read; 0: none stored
};

// The record as stored, without the lease; an empty one when none is stored.
Result<EntityStateModel> readEntityState(const Collection& state);

// Applies `plan`: moves, then new members, then the entities' info, then the
// dropped entities' info removed. Applying it a second time (after an
// interruption at any point) gives the same collections.
Error applyEntityPlan(const EntityCollections& collections, const EntityPlanModel& plan);

// An edge as stored, for the grouping: its own copy of the document, with
// the values the grouping reads viewed in it, and the identity of the
// document (the bytes of its _id), which tells two documents apart even when
// all their values are equal. Move-only; the views live as long as it.
class PlacedEdge {
public:
    // The edge of `doc`; BadReply when a value is of a type the edges'
    // records do not give it.
    static Result<PlacedEdge> of(const bson_t* doc);

    std::string_view txid, from, to;
    double label = 0;
    std::int64_t blockHeight = 0;
    std::string documentId;  // an ObjectId's 12 bytes, held without an allocation

private:
    std::unique_ptr<std::uint8_t[]> raw_;
};

// Visits the documents of `edges` in natural order after the first `skip`.
// A failure of `visit` ends the read with it.
Error scanEdges(const Collection& edges, std::int64_t skip, const std::function<Error(PlacedEdge&&)>& visit);

// The edges whose string `key` ("from" or "to") is one of `values`: those of
// one value in natural order (DocumentStore::findIn). After a failure the
// value holds what was read before it.
Result<std::vector<PlacedEdge>> placedEdgesWith(const Collection& edges, std::string_view key,
                                                const std::vector<std::string_view>& values);

}  // namespace chainflow
