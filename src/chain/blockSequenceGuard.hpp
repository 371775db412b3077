// blockSequenceGuard: the rule that a walk follows each block once, along
// heights that rise by one.
//
// A walk asks follow() before it fetches the block a next-block link names,
// and accept() once it has the block's answer. Either refusal ends the walk;
// its text names the block and why. Memory: one 32-byte entry per accepted
// block. Use from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/errors.hpp"

namespace chainflow {

class BlockSequenceGuard {
public:
    // REQUIRES: `hash` is 64 lowercase hexadecimal digits (as readHashText
    // writes it). Refuses a block this walk has already accepted.
    Error follow(std::string_view hash) const;

    // REQUIRES: as for follow(). Refuses a block whose height is not the
    // height of the block accepted before it plus one (any height is right for
    // the first block); otherwise the block counts as walked.
    Error accept(std::string_view hash, std::int64_t height);

    std::size_t walked() const { return walked_.size(); }

private:
    using Key = std::array<unsigned char, 32>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    static Key keyOf(std::string_view hash);

    std::unordered_set<Key, KeyHash> walked_;
    bool havePrevious_ = false;
    std::string previousHash_;
    std::int64_t previousHeight_ = 0;
};

}  // namespace chainflow
