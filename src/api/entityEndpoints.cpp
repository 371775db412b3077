// The entity endpoints: the entity of an address with its members and
// labels, and the value between it and the other entities.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/queryParameter.hpp"
#include "api/serverRoutes.hpp"
#include "entity/entityFlows.hpp"
#include "entity/entityLookup.hpp"

namespace chainflow {

namespace {

constexpr std::int64_t kMembersPerPage = 1000;
constexpr std::size_t kMostLabels = 1000;
constexpr std::size_t kLabelReadValues = 10000;  // members whose labels one read asks for
constexpr std::string_view kNotValidAddress = "not valid address\n";
constexpr std::string_view kNull = "null\n";

// One entity as GET /entity/{address} answers it; never stored.
struct EntityAnswerModel {
    std::string Entity;
    std::int64_t Size = 0;
    std::optional<std::int64_t> FirstHeight;
    std::optional<std::int64_t> LastHeight;
    std::vector<std::string> Addresses;
    std::vector<LabelModel> Labels;

    static constexpr auto fields() {
        return std::tuple{
            Field{"", "entity", &EntityAnswerModel::Entity},
            Field{"", "size", &EntityAnswerModel::Size},
            Field{"", "firstHeight", &EntityAnswerModel::FirstHeight},
            Field{"", "lastHeight", &EntityAnswerModel::LastHeight},
            Field{"", "addresses", &EntityAnswerModel::Addresses},
            Field{"", "labels", &EntityAnswerModel::Labels},
        };
    }
};

// The entity the request names, after the filter and the "undefined" test;
// none when the answer is written already.
std::optional<EntityView> requestedEntity(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return std::nullopt;
    const std::string address(r.var("address"));
    if (address == "undefined") {
        w.write(kNotValidAddress);
        return std::nullopt;
    }
    Result<std::optional<EntityView>> found = entityOfAddress(*api.store, address);
    if (!check(found.error) || !found.value) {
        w.write(kNull);
        return std::nullopt;
    }
    return std::move(*found.value);
}

// The labels of the members of `entity`, by address and then in natural
// order, at most kMostLabels: the members read in order, their labels a piece
// at a time.
Result<std::vector<LabelModel>> memberLabels(const ChainStore& store, const EntityView& entity) {
    Result<std::vector<LabelModel>> all;
    std::vector<std::string> piece;
    auto readPiece = [&]() -> Error {
        Result<std::vector<LabelModel>> read = findEachIn<LabelModel>(store.labels(), "address", piece);
        piece.clear();
        if (!read.ok()) return std::move(read.error);
        std::stable_sort(read.value.begin(), read.value.end(),
                         [](const LabelModel& a, const LabelModel& b) { return a.Address < b.Address; });
        for (LabelModel& label : read.value) {
            if (all.value.size() >= kMostLabels) break;
            all.value.push_back(std::move(label));
        }
        return {};
    };
    const Error stopped = Error::make(ErrorKind::NotFound, "enough labels");
    Error e = visitEntityMembers(store, entity, 0, std::nullopt, [&](std::string&& member) -> Error {
        piece.push_back(std::move(member));
        if (piece.size() < kLabelReadValues) return {};
        if (Error read = readPiece(); !read.ok()) return read;
        return all.value.size() >= kMostLabels ? stopped : Error{};
    });
    if (e.ok() && !piece.empty()) e = readPiece();
    if (e.text != stopped.text || e.kind != stopped.kind) all.error = std::move(e);
    return all;
}

}  // namespace

void Entity(const ApiContext& api, Response& w, const Request& r) {
    const std::optional<EntityView> entity = requestedEntity(api, w, r);
    if (!entity) return;
    const auto pageText = firstParameter(r.parsedTarget().rawQuery, "page");
    const auto page = pageText ? digitsValue(*pageText, static_cast<std::uint64_t>(INT64_MAX / kMembersPerPage))
                               : std::nullopt;
    EntityAnswerModel answer{entity->Entity, entity->Size, entity->FirstHeight, entity->LastHeight, {}, {}};
    check(visitEntityMembers(*api.store, *entity, static_cast<std::int64_t>(page.value_or(0)) * kMembersPerPage,
                             kMembersPerPage, [&](std::string&& member) {
                                 answer.Addresses.push_back(std::move(member));
                                 return Error{};
                             }));
    answer.Labels = answerFrom(memberLabels(*api.store, *entity), ReadFailure::Logged);
    w.write(jsonBody(answer));
}

void EntityFlows(const ApiContext& api, Response& w, const Request& r) {
    const std::optional<EntityView> entity = requestedEntity(api, w, r);
    if (!entity) return;
    w.write(jsonBody(answerFrom(entityFlows(*api.store, *entity), ReadFailure::Logged)));
}

}  // namespace chainflow
