// blockSequence: the guard on the order of walked blocks. A walk that follows
// next-block links meets each block once, each one height above the one
// before; a node whose links run in a circle or skip heights would otherwise
// keep a walk going for ever or store a wrong chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/errors.hpp"

namespace chainflow {

class BlockSequence {
public:
    // Takes the block `hash` at `height` as the next one walked. BadReply
    // (with a run-log text) when it was already walked, or when its height is
    // not one more than the block before; the sequence is then unchanged.
    Error admit(const std::string& hash, std::int64_t height);

private:
    // 64-bit fingerprints of the hashes walked, so that a chain of a million
    // blocks costs a few MiB; a false repeat needs two of them to share all 64
    // bits (odds below 1 in 10^7 at a million blocks).
    std::unordered_set<std::uint64_t> seen_;
    std::optional<std::int64_t> lastHeight_;
};

}  // namespace chainflow
