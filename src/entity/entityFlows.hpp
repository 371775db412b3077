// entityFlows: the value between one entity and the others. The common-input
// rule makes it well defined: all input addresses of a grouped transaction
// belong to one entity, so a transaction is sent by one entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "entity/entityLookup.hpp"
#include "store/chainStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// The most entities each list of an answer holds.
constexpr std::size_t kMostFlowEntities = 1000;

// The value one other entity and this one exchanged.
struct EntityFlowModel {
    std::optional<std::string> Entity;  // none: mixing transactions, or ones without stored input addresses
    double Amount = 0;
    std::int64_t Count = 0;  // the transactions summed

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "entity", &EntityFlowModel::Entity},
            Field{"", "amount", &EntityFlowModel::Amount},
            Field{"", "count", &EntityFlowModel::Count},
        };
    }
};

struct EntityFlowsModel {
    std::vector<EntityFlowModel> Received;
    std::vector<EntityFlowModel> Sent;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "received", &EntityFlowsModel::Received},
            Field{"", "sent", &EntityFlowsModel::Sent},
        };
    }
};

// received: every transaction without an input address in `entity` that pays
// its addresses, the sum of those payments credited to the entity of the
// transaction's input addresses (the first's; none for a mixing transaction
// or one without stored input addresses). sent: every transaction with an
// input address in `entity`, its payments to addresses outside it summed per
// entity of the address paid. Each list ordered by amount, largest first,
// then by entity id (none last), at most kMostFlowEntities long.
Result<EntityFlowsModel> entityFlows(const ChainStore& store, const EntityView& entity);

}  // namespace chainflow
