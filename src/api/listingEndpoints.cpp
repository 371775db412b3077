// The listing endpoints: what the store holds, read and written out as JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "store/mongoOperations.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

constexpr std::int64_t kAllAddressesLimit = 10000;
constexpr std::int64_t kLastRecordsLimit = 10;

// The records stored last, the last one first, as a JSON array; a failed read
// goes to the run log and the answer holds what was read before it.
template <class Record>
void writeLastRecords(Response& w, const Collection& collection) {
    std::vector<Record> records;
    check(findAll(collection, Filter{}, FindOptions{.limit = kLastRecordsLimit, .order = Order::ReverseNatural},
                  records));
    w.write(jsonBody(records));
}

}  // namespace

void AllAddresses(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    std::vector<NodeModel> nodes;
    // A failed read is neither logged nor answered: the nodes read before it are the answer.
    static_cast<void>(findAll(nodeCollection, Filter().eq("type", std::string("address")),
                              FindOptions{.limit = kAllAddressesLimit}, nodes));
    w.write(jsonBody(nodes));
}

void GetLastAddr(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    writeLastRecords<AddressModel>(w, addressCollection);
}

void GetLastTx(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    writeLastRecords<TxModel>(w, txCollection);
}

void NetworkMap(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    NodesRead nodes = getAllNodes();
    check(nodes.error);
    EdgesRead edges = getAllEdges();
    check(edges.error);
    const NetworkModel network{std::move(nodes.nodes), std::move(edges.edges)};
    w.write(jsonBody(network));
}

}  // namespace chainflow
