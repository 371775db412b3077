/*
 * Admits walked blocks one at a time, refusing a hash whose 64-bit fingerprint is already in the
 * set, or a height that does not follow the last one.
 */
#include "chain/blockSequence.hpp"

#include <functional>

#include <fmt/format.h>

namespace chainflow {

Error BlockSequence::admit(const std::string& hash, std::int64_t height) {
    const std::uint64_t print = std::hash<std::string>{}(hash);
    if (seen_.count(print) != 0)
        return Error::make(ErrorKind::BadReply,
                           fmt::format("the walk ends: the next-block link leads back to block {}, already walked", hash));
    // An empty lastHeight_ lets the first block in at any height; after 100, only 101 passes.
    if (lastHeight_ && height != *lastHeight_ + 1)
        return Error::make(ErrorKind::BadReply,
                           fmt::format("the walk ends: block {} has height {}, the block before it {}", hash, height,
                                       *lastHeight_));
    seen_.insert(print);
    lastHeight_ = height;
    return {};
}

}  // namespace chainflow
