// entityGrouping: addresses that spent together, grouped into entities (the
// common-input rule), kept in the store beside the chain's records.
//
// The input addresses of a transaction T are the "from" values of the stored
// edges whose "to" is T, in natural order; two addresses are one entity when
// some transaction has both as input addresses. Transactions are grouped in
// the order their first input edge is stored (the natural order of "edges"),
// each once. A mixing transaction (two or more distinct input addresses and
// two or more distinct output addresses paid exactly the same amount) is
// left out and counted. When a transaction joins several entities, the
// largest keeps its id and the members of the others move to it; among equal
// sizes the one met first among the transaction's input addresses wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/chainStore.hpp"
#include "store/entityRecords.hpp"

namespace chainflow {

struct GroupingConfig {
    std::int64_t batchEdges = 40000;            // edges read and grouped together
    std::chrono::seconds patience{120};         // the most time waited for another update's lease
};

struct GroupingReport {
    EntityCountsModel before;  // as the progress record held it at the start
    EntityCountsModel after;   // as it holds it now
};

// Groups every stored transaction not grouped yet, in batches, and moves the
// progress record on after each; an update stopped at any moment (kill -9 of
// it or of the database) and run again ends as one uninterrupted update.
// While a fast walk's progress record names its last whole block, edges of
// blocks above it wait for a later update. On failure the report holds what
// was done before it.
Result<GroupingReport> updateEntities(const ChainStore& store, const GroupingConfig& config);

// The run-log line of an update: "entities: N transactions grouped (J joining,
// M mixing left out); A addresses in E entities".
std::string groupingSummary(const GroupingReport& report);

// True when the outputs of a transaction with two or more distinct input
// addresses make it a mixing transaction: two or more distinct addresses
// paid exactly the same amount. `outputs` are (amount, address) pairs, in
// any order; a NaN amount equals nothing.
bool paysEqualAmounts(std::vector<std::pair<double, std::string_view>> outputs);

}  // namespace chainflow
