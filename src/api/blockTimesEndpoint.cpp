// The block times endpoint: the time of each of a list of block heights, in
// one read, for the pages that show a date beside every height.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/queryParameter.hpp"
#include "api/serverRoutes.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

namespace {

// The most heights one request asks for; the rest of a longer list is left out.
constexpr std::size_t kMostHeights = 1000;
constexpr std::size_t kMostHeightDigits = 18;  // every such number fits a signed 64-bit height

// One stored block's height and time (seconds since 1970), as the API sends it.
struct BlockTimeModel {
    std::int64_t Height = 0;
    std::int64_t Time = 0;

    static constexpr auto fields() {
        return std::tuple{
            Field{"height", "height", &BlockTimeModel::Height},
            Field{"time", "time", &BlockTimeModel::Time},
        };
    }
};

// The distinct heights of "heights=H1,H2,...", in order, each written in
// digits alone; the other items are left out.
std::vector<std::int64_t> heightsOf(std::string_view rawQuery) {
    std::vector<std::int64_t> heights;
    const std::optional<std::string> list = firstParameter(rawQuery, "heights");
    if (!list) return heights;
    std::unordered_set<std::int64_t> seen;
    std::string_view rest = *list;
    while (!rest.empty() && heights.size() < kMostHeights) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.size() > kMostHeightDigits) continue;
        const std::optional<std::uint64_t> height = digitsValue(item, std::uint64_t{999'999'999'999'999'999});
        if (height && seen.insert(static_cast<std::int64_t>(*height)).second)
            heights.push_back(static_cast<std::int64_t>(*height));
    }
    return heights;
}

}  // namespace

void BlockTimes(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::vector<std::int64_t> heights = heightsOf(r.parsedTarget().rawQuery);
    std::vector<BlockTimeModel> times;
    if (!heights.empty()) {
        const Collection& blocks = api.store->blocks();
        std::unordered_set<std::int64_t> answered;
        const Error failure = blocks.store->find(blocks.name, Filter().in("height", heights), FindOptions{},
                                                 [&](DocumentStore::Found found) {
                                                     BlockModel block;
                                                     if (!fromBson(found.doc, block).ok()) return Error{};
                                                     // The first stored block of a height counts.
                                                     if (answered.insert(block.Height).second)
                                                         times.push_back({block.Height, block.Time});
                                                     return Error{};
                                                 });
        check(failure);
        std::sort(times.begin(), times.end(), [](const BlockTimeModel& a, const BlockTimeModel& b) { return a.Height < b.Height; });
    }
    w.write(jsonBody(times));
}

}  // namespace chainflow
