// The address graph endpoints: the upstream tree of one address, as a network
// and as Sankey diagram data.
#include <string_view>

#include "analysis/addressTree.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "base/log.hpp"
#include "analysis/sankey.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// The path variable, already percent-decoded: "%75ndefined" arrives as "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

}  // namespace

void AddressNetwork(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return;
    }
    w.write(jsonBody(addressTree(*api.store, address)));
}

void AddressSankey(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return;
    }
    const NetworkModel network = addressTree(*api.store, address);
    consoleLine("network generated");
    const SankeyModel sankey = sankeyOf(network);
    consoleLine("Sankey generated");
    w.write(jsonBody(sankey));
}

}  // namespace chainflow
