/*
 * Builds the identity of an edge from the same five fields in two forms, a query filter and a byte
 * string, so a change to one must be made to the other.
 */
#include "store/edgeIdentity.hpp"

#include <cstring>

namespace chainflow {

Filter edgeFilter(const EdgeModel& edge) {
    Filter filter;
    filter.eq("txid", edge.Txid)
        .eq("to", edge.To)
        .eq("from", edge.From)
        .eq("blockheight", edge.BlockHeight)
        .eq("label", edge.Label);
    return filter;
}

std::string edgeKey(const EdgeModel& edge) {
    const double label = edge.Label == 0 ? 0.0 : edge.Label;  // -0 is the same label
    const std::int64_t height = edge.BlockHeight;
    std::string key = edge.Txid;
    key += '\0';
    key += edge.To;
    key += '\0';
    key += edge.From;
    // The numbers take a fixed 16 bytes at the end, so they need no separator.
    char buf[sizeof height + sizeof label];
    std::memcpy(buf, &height, sizeof height);
    std::memcpy(buf + sizeof height, &label, sizeof label);
    key.append(buf, sizeof buf);
    return key;
}

}  // namespace chainflow
