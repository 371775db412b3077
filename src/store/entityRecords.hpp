// entityRecords: the records of the entity grouping (addresses that spent
// together), each declared once as the chain's records are.
//
//   "entities"     one EntityModel per grouped address
//   "entityInfo"   one EntityInfoModel per entity of two or more addresses
//   "entityState"  one EntityStateModel: how far the grouping has come
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/models.hpp"

namespace chainflow {

// A grouped address and the id of its entity (one of the entity's addresses).
struct EntityModel {
    std::string Address;
    std::string Entity;

    static constexpr auto fields() {
        return std::tuple{
            Field{"address", "address", &EntityModel::Address},
            Field{"entity", "entity", &EntityModel::Entity},
        };
    }
};

// An entity: its size (grouped addresses) and the lowest and highest block
// height of the transactions that joined its members.
struct EntityInfoModel {
    std::string Entity;
    std::int64_t Size = 0;
    std::int64_t FirstHeight = 0;
    std::int64_t LastHeight = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"entity", "entity", &EntityInfoModel::Entity},
            Field{"size", "size", &EntityInfoModel::Size},
            Field{"firstHeight", "firstHeight", &EntityInfoModel::FirstHeight},
            Field{"lastHeight", "lastHeight", &EntityInfoModel::LastHeight},
        };
    }
};

// Every member of entity From moves to entity To.
struct EntityMoveModel {
    std::string From;
    std::string To;

    static constexpr auto fields() {
        return std::tuple{
            Field{"from", "from", &EntityMoveModel::From},
            Field{"to", "to", &EntityMoveModel::To},
        };
    }
};

// How far the grouping has come: the edges of "edges" in natural order whose
// transactions are grouped, the last of them (to tell that the collection is
// still the one grouped), and counts.
struct EntityCountsModel {
    std::int64_t Edges = 0;
    std::string LastTxid;
    std::string LastFrom;
    std::string LastTo;
    std::int64_t Transactions = 0;  // grouped: every transaction whose first input edge lies in those edges
    std::int64_t Joining = 0;       // of them, those with two or more input addresses that joined them
    std::int64_t Mixing = 0;        // of them, those left out as mixing transactions
    std::int64_t Addresses = 0;     // documents of "entities"
    std::int64_t Entities = 0;      // documents of "entityInfo"

    static constexpr auto fields() {
        return std::tuple{
            Field{"edges", "edges", &EntityCountsModel::Edges},
            Field{"lastTxid", "lastTxid", &EntityCountsModel::LastTxid},
            Field{"lastFrom", "lastFrom", &EntityCountsModel::LastFrom},
            Field{"lastTo", "lastTo", &EntityCountsModel::LastTo},
            Field{"transactions", "transactions", &EntityCountsModel::Transactions},
            Field{"joining", "joining", &EntityCountsModel::Joining},
            Field{"mixing", "mixing", &EntityCountsModel::Mixing},
            Field{"addresses", "addresses", &EntityCountsModel::Addresses},
            Field{"entities", "entities", &EntityCountsModel::Entities},
        };
    }
};

// The writes of one batch of grouped transactions, each of which may be
// applied again with the same outcome, and the counts once they are.
struct EntityPlanModel {
    EntityCountsModel After;
    std::vector<EntityMoveModel> Moves;       // whole entities that join another
    std::vector<EntityModel> Members;         // addresses grouped for the first time
    std::vector<EntityInfoModel> Infos;       // entities as they are after the batch
    std::vector<std::string> Dropped;         // entities whose members moved away

    static constexpr auto fields() {
        return std::tuple{
            Field{"after", "after", &EntityPlanModel::After},
            Field{"moves", "moves", &EntityPlanModel::Moves},
            Field{"members", "members", &EntityPlanModel::Members},
            Field{"infos", "infos", &EntityPlanModel::Infos},
            Field{"dropped", "dropped", &EntityPlanModel::Dropped},
        };
    }
};

// The grouping's progress record. Pending holds the plan of the batch being
// written (none or one): a rerun applies it again before going on. Every
// write is a compare-and-set on Version, under the lease of Owner.
struct EntityStateModel {
    std::string Name;
    std::int64_t Version = 0;
    std::string Owner;
    std::int64_t LeaseUntil = 0;  // milliseconds since 1970
    EntityCountsModel Done;
    std::vector<EntityPlanModel> Pending;

    static constexpr auto fields() {
        return std::tuple{
            Field{"name", "name", &EntityStateModel::Name},
            Field{"version", "version", &EntityStateModel::Version},
            Field{"owner", "owner", &EntityStateModel::Owner},
            Field{"leaseUntil", "leaseUntil", &EntityStateModel::LeaseUntil},
            Field{"done", "done", &EntityStateModel::Done},
            Field{"pending", "pending", &EntityStateModel::Pending},
        };
    }
};

}  // namespace chainflow
