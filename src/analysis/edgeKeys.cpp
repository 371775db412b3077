/*
 * Finds edges by identity in a table of indexes, probed linearly from the hash; an edge is
 * appended to the vector before addLast() enters it.
 */
#include "analysis/edgeKeys.hpp"

namespace chainflow {

namespace {

// A power of two, and doubling keeps it one, so size - 1 works as the mask.
constexpr std::size_t kFirstSlots = 1024;

std::size_t hashOf(const TreeEdge& e) { return edgeIdentityHash(e.from, e.to, e.label, e.blockHeight); }

}  // namespace

EdgeKeys::EdgeKeys(const std::vector<TreeEdge>& edges) : edges_(edges), slots_(kFirstSlots, 0) {}

bool EdgeKeys::addLast() {
    const std::size_t at = slotOf(edges_.back());
    if (slots_[at] != 0) return false;
    slots_[at] = static_cast<std::uint32_t>(edges_.size());
    // Half the slots stay free, so slotOf()'s endless loop ends: the 513th edge turns 1024 slots
    // into 2048.
    if (edges_.size() * 2 > slots_.size()) grow();
    return true;
}

std::size_t EdgeKeys::slotOf(const TreeEdge& edge) const {
    const std::size_t mask = slots_.size() - 1;
    const EdgeIdentity<std::uint32_t> identity = identityOf(edge);
    for (std::size_t i = hashOf(edge) & mask;; i = (i + 1) & mask)
        if (slots_[i] == 0 || identityOf(edges_[slots_[i] - 1]) == identity) return i;
}

void EdgeKeys::grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    // Entered edges are never equal, so the first free slot will do.
    for (std::uint32_t at = 1; at <= edges_.size(); ++at) {
        std::size_t i = hashOf(edges_[at - 1]) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = at;
    }
}

}  // namespace chainflow
