// spendPool: the outputs a generated chain may spend next, and the rule that
// picks the one an input spends, which sets how old spent outputs are.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "rng.hpp"

// How old the outputs are that inputs spend.
enum class SpendAges : std::uint8_t {
    Recent,    // half among the newest few outputs, half anywhere in the pool
    LongTail,  // as on a real chain: half younger than 10 blocks, a quarter older than 1,000, back to block 1
};

// One output, by its transaction's index and its position there.
struct GenInput {
    std::uint32_t tx = 0;  // index of the spent transaction
    std::uint32_t vout = 0;
};

class SpendPool {
public:
    explicit SpendPool(SpendAges ages) : ages_(ages) {}

    std::size_t size() const { return size_; }

    // A new output, made in the block at `height`.
    void add(GenInput output, std::uint64_t height);

    // Takes out the output an input of the block at `height` spends. REQUIRES: size() > 0.
    GenInput take(Rng& rng, std::uint64_t height);

    // Takes out every output for which `pred(output)` holds.
    template <class Pred>
    void removeIf(Pred&& pred) {
        size_ -= std::erase_if(recent_, pred);
        for (std::size_t h = 0; h < byHeight_.size(); ++h) {
            if (byHeight_[h].empty()) continue;
            size_ -= std::erase_if(byHeight_[h], pred);
            if (byHeight_[h].empty()) heldHeights_.erase(h);
        }
    }

    // Calls `f(output)` for every output left.
    template <class F>
    void forEach(F&& f) const {
        for (const GenInput& in : recent_) f(in);
        for (const auto& bucket : byHeight_) {
            for (const GenInput& in : bucket) f(in);
        }
    }

private:
    // LongTail: the age in blocks of the output to spend next, from a block at `height`.
    static std::uint64_t drawAge(Rng& rng, std::uint64_t height);

    SpendAges ages_;
    std::size_t size_ = 0;
    std::vector<GenInput> recent_;                   // Recent: newer outputs near the end
    std::vector<std::vector<GenInput>> byHeight_;  // LongTail: the outputs of each block
    std::set<std::uint64_t> heldHeights_;            // LongTail: the heights whose list is not empty
};
