/*
 * Binds each path of the API to its handler in one constant table, which the rest of the program
 * sees through the span `routes`. It also holds the plain answer of "/" and the check that
 * handlers with an address in their path can run before they read the store.
 */
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

// The name in braces is the key a handler passes to r.var, so renaming one here means changing its
// handler too. The methods may be in mixed case, as registration upper-cases them.
constexpr Route kRoutes[] = {
    {"Index", "GET", "/", Index},
    {"AllAddresses", "Get", "/alladdresses", AllAddresses},
    {"GetLastAddr", "Get", "/lastaddr", GetLastAddr},
    {"GetLastTx", "Get", "/lasttx", GetLastTx},
    {"AddressNetwork", "GET", "/address/network/{address}", AddressNetwork},
    {"AddressSankey", "GET", "/address/sankey/{address}", AddressSankey},
    {"NetworkMap", "Get", "/map", NetworkMap},
    {"GetTotalHourAnalysis", "Get", "/totalhouranalysis", GetTotalHourAnalysis},
    {"GetLast24HourAnalysis", "Get", "/last24hour", GetLast24HourAnalysis},
    {"AddressDownstream", "GET", "/address/downstream/{address}", AddressDownstream},
    {"AddressDownstreamSankey", "GET", "/address/downstream-sankey/{address}", AddressDownstreamSankey},
    {"Path", "GET", "/path/{from}/{to}", Path},
    {"Labels", "GET", "/labels", Labels},
    {"AddressLabels", "GET", "/labels/{address}", AddressLabels},
    {"Tx", "GET", "/tx/{txid}", Tx},
    {"Block", "GET", "/block/{hashOrHeight}", Block},
    {"Blocks", "GET", "/blocks", Blocks},
    {"Stats", "GET", "/stats", Stats},
    {"Search", "GET", "/search/{prefix}", Search},
    {"BlockTimes", "GET", "/blocktimes", BlockTimes},
    {"Entity", "GET", "/entity/{address}", Entity},
    {"EntityFlows", "GET", "/entity/{address}/flows", EntityFlows},
    {"Status", "GET", "/status", Status},
    {"Metrics", "GET", "/metrics", Metrics},
};

}  // namespace

// A span does not own its routes; kRoutes has static storage, so the view stays valid. constinit
// makes the compiler reject an initialisation at run time, so other static objects can use the
// table during start-up.
constinit const Routes routes{kRoutes};

void Index(const ApiContext&, Response& w, const Request&) { w.write("ask for recommendations in /r\n"); }

// The comparison is exact, so "Undefined" passes. It returns at the first match, which keeps the
// answer to one write when several addresses are "undefined".
bool answeredNotValid(Response& w, std::initializer_list<std::string_view> addresses) {
    for (std::string_view address : addresses) {
        if (address == "undefined") {
            w.write("not valid address\n");
            return true;
        }
    }
    return false;
}

}  // namespace chainflow
