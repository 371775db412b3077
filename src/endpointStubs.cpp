// Stand-ins for the endpoints not written yet: the filter, then an empty list.
#include "ipFilter.hpp"
#include "serverRoutes.hpp"

namespace {
// Writes an empty JSON list once the filter lets the request pass. A true result from ipFilter()
// ends the handling with nothing more written here, so the check must stay ahead of the write. All
// the endpoints below share this path.
void filteredEmptyList(Response& w, const Request& r) {
    if (ipFilter(w, r)) return;
    w.write("[]\n");
}
}  // namespace

void AllAddresses(Response& w, const Request& r) { filteredEmptyList(w, r); }
void GetLastAddr(Response& w, const Request& r) { filteredEmptyList(w, r); }
void GetLastTx(Response& w, const Request& r) { filteredEmptyList(w, r); }
void AddressNetwork(Response& w, const Request& r) { filteredEmptyList(w, r); }
void AddressSankey(Response& w, const Request& r) { filteredEmptyList(w, r); }
void NetworkMap(Response& w, const Request& r) { filteredEmptyList(w, r); }
void GetTotalHourAnalysis(Response& w, const Request& r) { filteredEmptyList(w, r); }
void GetLast24HourAnalysis(Response& w, const Request& r) { filteredEmptyList(w, r); }
