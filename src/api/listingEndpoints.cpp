// The listing endpoints: what the store holds, read and written out as JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

namespace {

constexpr std::int64_t kLastRecordsLimit = 10;

// The records stored last, the last one first, as a JSON array; a failed read
// goes to the run log and the answer holds what was read before it.
template <class Record>
void writeLastRecords(Response& w, const Collection& collection) {
    w.write(jsonBody(answerFrom(findAll<Record>(collection, Filter{},
                                                FindOptions{.limit = kLastRecordsLimit, .order = Order::ReverseNatural}),
                                ReadFailure::Logged)));
}

}  // namespace

void AllAddresses(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    const std::vector<NodeModel> nodes =
        answerFrom(findAll<NodeModel>(api.store->nodes(), Filter().eq("type", std::string("address")),
                                      FindOptions{.limit = kListLimit}),
                   ReadFailure::Unreported);
    w.write(jsonBody(nodes));
}

void GetLastAddr(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    writeLastRecords<AddressModel>(w, api.store->addresses());
}

void GetLastTx(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    writeLastRecords<TxModel>(w, api.store->txs());
}

void NetworkMap(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    std::vector<NodeModel> nodes = answerFrom(api.store->getAllNodes(), ReadFailure::Logged);
    std::vector<EdgeModel> edges = answerFrom(api.store->getAllEdges(), ReadFailure::Logged);
    const NetworkModel network{std::move(nodes), std::move(edges)};
    w.write(jsonBody(network));
}

}  // namespace chainflow
