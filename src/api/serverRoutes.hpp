// serverRoutes: the API's route table and its endpoint handlers.
//
// Every handler writes its whole body in one write(): one text and a line end.
// All but Index call ipFilter first and stop when it refuses. Each reads what
// it needs from the ApiContext it is given. Handlers are
// named after their routes and live in: serverRoutes.cpp (Index),
// listingEndpoints.cpp (AllAddresses, GetLastAddr, GetLastTx, NetworkMap),
// addressEndpoints.cpp (AddressNetwork, AddressSankey) and hourEndpoints.cpp
// (GetTotalHourAnalysis, GetLast24HourAnalysis).
#pragma once

#include <span>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "api/ipFilter.hpp"

namespace chainflow {

// What the endpoints read: the client lists. Made once at start-up and shared,
// read-only, by every request.
struct ApiContext {
    ClientFilter clients;
};

using HandlerFunc = void (*)(const ApiContext& api, Response& w, const Request& r);

struct Route {
    std::string_view name;     // written in the request log
    std::string_view method;   // upper-cased when the router registers it
    std::string_view pattern;  // "{address}" is read by r.var("address")
    HandlerFunc handler;
};

using Routes = std::span<const Route>;

// The nine routes, in the order the router tries them. Fixed at build time.
extern const Routes routes;

// "ask for recommendations in /r" and a line end, for every client (no filter).
void Index(const ApiContext& api, Response& w, const Request& r);
void AllAddresses(const ApiContext& api, Response& w, const Request& r);
void GetLastAddr(const ApiContext& api, Response& w, const Request& r);
void GetLastTx(const ApiContext& api, Response& w, const Request& r);
void AddressNetwork(const ApiContext& api, Response& w, const Request& r);
void AddressSankey(const ApiContext& api, Response& w, const Request& r);
void NetworkMap(const ApiContext& api, Response& w, const Request& r);
void GetTotalHourAnalysis(const ApiContext& api, Response& w, const Request& r);
void GetLast24HourAnalysis(const ApiContext& api, Response& w, const Request& r);

}  // namespace chainflow
