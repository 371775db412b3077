// edgeIdentity: what makes two stored edges one: "txid", "to", "from",
// "blockheight" and "label" (as a number, 0 equal to -0), never "arrows".
#pragma once

#include <string>

#include "store/documentStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// The filter that matches the stored edges with `edge`'s identity.
Filter edgeFilter(const EdgeModel& edge);

// `edge`'s identity as one text: equal for two edges exactly when
// edgeFilter() of one matches the other, for hash sets of edges.
std::string edgeKey(const EdgeModel& edge);

}  // namespace chainflow
