// serverRoutes: the API's route table and its endpoint handlers.
//
// Every handler writes its whole body in one write(): one text and a line end.
// All but Index call refusesClient first and stop when it refuses. Each reads what
// it needs from the ApiContext it is given. Handlers are
// named after their routes and live in: serverRoutes.cpp (Index),
// listingEndpoints.cpp (AllAddresses, GetLastAddr, GetLastTx, NetworkMap),
// addressEndpoints.cpp (AddressNetwork, AddressSankey, AddressDownstream,
// AddressDownstreamSankey), hourEndpoints.cpp (GetTotalHourAnalysis,
// GetLast24HourAnalysis), pathEndpoint.cpp (Path), labelEndpoints.cpp (Labels,
// AddressLabels), detailEndpoints.cpp (Tx, Block), explorerEndpoints.cpp
// (Blocks, Stats, Search) and blockTimesEndpoint.cpp (BlockTimes).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "api/ipFilter.hpp"
#include "base/result.hpp"
#include "store/chainStore.hpp"
#include "txformat/addressEncoding.hpp"

namespace chainflow {

class ServiceState;

// What the endpoints read: the store and the client lists. Made once at
// start-up and shared, read-only, by every request.
struct ApiContext {
    std::shared_ptr<const ChainStore> store;
    ClientFilter clients;
    std::int64_t maxTreeEdges = 0;  // the most edges one address tree gathers; 0: no limit
    std::int64_t maxTraceLines = 0;  // the most console lines one tree's trace prints; 0: no limit
    std::optional<Network> network{};  // the chain's, from genesisBlock; none for a genesis of no known network
    // Where the process stands, for Status and Metrics; none: a process that only serves.
    std::shared_ptr<ServiceState> service{};
};

// The most records one list of an answer holds: the listings, the labels,
// the hour counters and a transaction's edges, as the whole-graph reads of
// "/map".
constexpr std::int64_t kListLimit = kGraphReadLimit;

// Writes "not valid address" and a line end, and returns true, when one of
// `addresses` (path variables, percent-decoded: "%75ndefined" counts too) is
// the text "undefined", what the front-end sends for an address it lacks.
// The handler then stops.
bool answeredNotValid(Response& w, std::initializer_list<std::string_view> addresses);

// What an endpoint does with a failed read of the store. Either way it
// answers with what was read before the failure.
enum class ReadFailure { Logged, Unreported };

// The value of `read`, after a failure written to the run log by check() when
// `onFailure` says so.
template <class T>
T answerFrom(Result<T> read, ReadFailure onFailure) {
    switch (onFailure) {
        case ReadFailure::Logged: check(read.error); break;
        case ReadFailure::Unreported: break;
    }
    return std::move(read.value);
}

using HandlerFunc = void (*)(const ApiContext& api, Response& w, const Request& r);

struct Route {
    std::string_view name;     // written in the request log
    std::string_view method;   // upper-cased when the router registers it
    std::string_view pattern;  // "{address}" is read by r.var("address")
    HandlerFunc handler;
};

using Routes = std::span<const Route>;

// The routes, in the order the router tries them. Fixed at build time.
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
void AddressDownstream(const ApiContext& api, Response& w, const Request& r);
void AddressDownstreamSankey(const ApiContext& api, Response& w, const Request& r);
// The edges on every walk of at most ?steps=N edges from {from} to {to}; see pathsBetween.
void Path(const ApiContext& api, Response& w, const Request& r);
// Every label (up to kListLimit) in natural order, as a JSON array.
void Labels(const ApiContext& api, Response& w, const Request& r);
// The labels of the address in the path, [] when none.
void AddressLabels(const ApiContext& api, Response& w, const Request& r);
// {"tx": the stored records of the txid, "in": the edges into it, "out": the
// edges out of it, each list null when empty, "decoded": the transaction read
// from its stored hex (see decodeStoredTx), null without one}; null, without
// a read of the store, for a txid that is not 64 hexadecimal digits.
void Tx(const ApiContext& api, Response& w, const Request& r);
// The stored block of a hash (64 hexadecimal digits) or a height (decimal
// digits); null when none is stored, and without a read for any other text.
void Block(const ApiContext& api, Response& w, const Request& r);
// The stored blocks, highest first, 25 of them, below ?before=HEIGHT when
// given: [{"hash", "height", "time", "size", "txCount"}].
void Blocks(const ApiContext& api, Response& w, const Request& r);
// The collections' counts (the store's own, no document read) and the
// highest stored height.
void Stats(const ApiContext& api, Response& w, const Request& r);
// Up to 10 addresses, labels (letter case ignored), transactions and blocks
// whose text starts with {prefix} (4 characters at least), each kind in text
// order; digits alone (commas and blanks aside) also find the block of that
// height. Every read is a range of one index.
void Search(const ApiContext& api, Response& w, const Request& r);
// [{"height", "time"}] of the stored blocks of ?heights=H1,H2,... (decimal
// heights, at most 1,000, separated by commas), by height; [] for none.
void BlockTimes(const ApiContext& api, Response& w, const Request& r);
// The entity of the address in the path (entityEndpoints.cpp): its id, size,
// heights, a page of its members (?page=K) and their labels; null when the
// store does not know the address.
void Entity(const ApiContext& api, Response& w, const Request& r);
// The value between that entity and the others: {"received", "sent"}.
void EntityFlows(const ApiContext& api, Response& w, const Request& r);

// {"mode", "walking", "storedHeight", "storedHash", "nodeHeight",
// "transactionsPerSecond", "lastBlockTime", "startedAt", "lastError"}: where
// the walk and the store stand (statusEndpoints.cpp).
void Status(const ApiContext& api, Response& w, const Request& r);
// The metrics of ServiceState in the Prometheus text format 0.0.4.
void Metrics(const ApiContext& api, Response& w, const Request& r);

}  // namespace chainflow
