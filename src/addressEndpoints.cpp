// The address graph endpoints: the upstream tree of one address, as a network
// and as Sankey diagram data.
#include <string_view>

#include "addressTree.hpp"
#include "ipFilter.hpp"
#include "json.hpp"
#include "log.hpp"
#include "sankey.hpp"
#include "serverRoutes.hpp"

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// The path variable, already percent-decoded: "%75ndefined" arrives as "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

}  // namespace

void AddressNetwork(Response& w, const Request& r) {
    if (ipFilter(w, r)) return;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return;
    }
    w.write(jsonBody(addressTree(address)));
}

void AddressSankey(Response& w, const Request& r) {
    if (ipFilter(w, r)) return;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return;
    }
    const NetworkModel network = addressTree(address);
    consoleLine("network generated");
    const SankeyModel sankey = sankeyOf(network);
    consoleLine("Sankey generated");
    w.write(jsonBody(sankey));
}
