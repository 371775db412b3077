/*
 * Reduces each block hash to a 32-byte key and keeps the keys of accepted blocks in a set.
 * follow() only looks a hash up there, while accept() checks the height and then adds the key.
 * Since accept() does not test for repeats itself, follow() has to be asked first.
 */
#include "chain/blockSequenceGuard.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace chainflow {

namespace {

unsigned hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

}  // namespace

std::size_t BlockSequenceGuard::KeyHash::operator()(const Key& k) const {
    // All four words count: block hashes begin with zero bytes, and test chains number their blocks.
    std::uint64_t h = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < k.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, k.data() + i, sizeof word);
        h = (h ^ word) * 0xff51afd7ed558ccdu;
        // Multiplication carries bits only upwards, so the high half is folded down to let it
        // affect the low bits too.
        h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
}

BlockSequenceGuard::Key BlockSequenceGuard::keyOf(std::string_view hash) {
    Key key{};
    for (std::size_t i = 0; i < key.size() && 2 * i + 1 < hash.size(); ++i)
        key[i] = static_cast<unsigned char>(hexValue(hash[2 * i]) << 4 | hexValue(hash[2 * i + 1]));
    return key;
}

Error BlockSequenceGuard::follow(std::string_view hash) const {
    if (!walked_.contains(keyOf(hash))) return {};
    return Error::make(ErrorKind::BadReply,
                       fmt::format("the walk ends: block {} (height {}) names block {} as its next block, which this "
                                   "walk has already followed",
                                   previousHash_, previousHeight_, hash));
}

Error BlockSequenceGuard::accept(std::string_view hash, std::int64_t height) {
    // The maximum is tested first because adding one to it would overflow a signed integer, which
    // is undefined; no height can follow it.
    if (havePrevious_ && (previousHeight_ == std::numeric_limits<std::int64_t>::max() || height != previousHeight_ + 1))
        return Error::make(ErrorKind::BadReply,
                           fmt::format("the walk ends: block {} has height {}, but it follows block {} at height {}",
                                       hash, height, previousHash_, previousHeight_));
    walked_.insert(keyOf(hash));
    havePrevious_ = true;
    // Kept, with the height, for the refusal texts.
    previousHash_.assign(hash);
    previousHeight_ = height;
    return {};
}

}  // namespace chainflow
