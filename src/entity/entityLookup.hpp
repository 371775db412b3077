// entityLookup: the entity of one address as stored by the grouping, its
// members and its labels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/chainStore.hpp"
#include "store/entityRecords.hpp"

namespace chainflow {

// An entity as the API and `chainflow-entities show` give it.
struct EntityView {
    std::string Entity;
    std::int64_t Size = 1;
    std::optional<std::int64_t> FirstHeight;  // none for an address never grouped
    std::optional<std::int64_t> LastHeight;

    bool grouped() const { return FirstHeight.has_value(); }
};

// The entity of `address`: the stored one; the address alone (size 1) when
// it was never grouped but is an address node of the graph; none when the
// store does not know it.
Result<std::optional<EntityView>> entityOfAddress(const ChainStore& store, const std::string& address);

// Visits the members of `entity` sorted as text (byte by byte), from the
// `skip`-th on, at most `limit` when given; an entity never grouped has its
// id alone. A failure of `visit` ends the read with it.
Error visitEntityMembers(const ChainStore& store, const EntityView& entity, std::int64_t skip,
                         std::optional<std::int64_t> limit, const std::function<Error(std::string&&)>& visit);

// The entity of each of `addresses` (grouped or not: an address never
// grouped is its own), in one batched read per 10,000.
Result<std::vector<std::string>> entityIdsOf(const ChainStore& store, const std::vector<std::string>& addresses);

}  // namespace chainflow
