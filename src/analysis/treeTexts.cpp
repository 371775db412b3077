/*
 * Gives each distinct text a number through a linearly probed hash table. Both lookup and
 * insertion go through findSlot, which yields the text's slot or the free one where it belongs.
 * Characters are copied into blocks that never move, so views stay valid as the tables grow.
 */
#include "analysis/treeTexts.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace chainflow {

namespace {
// Must be a power of two: probing masks the hash with the slot count minus one.
constexpr std::size_t kFirstSlots = 1024;
constexpr std::size_t kTextBlockBytes = 256 << 10;
}  // namespace

TreeTexts::TreeTexts() : slots_(kFirstSlots, 0) { (void)intern(std::string_view{}); }

std::uint32_t TreeTexts::findSlot(std::string_view text, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return static_cast<std::uint32_t>(i);
        if (hashes_[slot - 1] == hash && texts_[slot - 1] == text) return static_cast<std::uint32_t>(i);
    }
}

std::uint32_t TreeTexts::find(std::string_view text) const {
    const std::uint32_t slot = slots_[findSlot(text, std::hash<std::string_view>{}(text))];
    return slot == 0 ? kNone : slot - 1;
}

std::uint32_t TreeTexts::intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::uint32_t at = findSlot(text, hash);
    if (slots_[at] != 0) return slots_[at] - 1;
    if (text.size() > blockSize_ - blockUsed_) {
        blockSize_ = std::max(kTextBlockBytes, text.size());
        blocks_.push_back(std::make_unique<char[]>(blockSize_));
        blockUsed_ = 0;
    }
    char* copy = blocks_.empty() ? nullptr : blocks_.back().get() + blockUsed_;
    // The constructor's empty text arrives before any block exists, so copy is null here.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    blockUsed_ += text.size();
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(copy, text.size());
    hashes_.push_back(hash);
    slots_[at] = id + 1;
    // With 1024 slots the 513th text doubles the table; the free half guarantees that findSlot's
    // loop ends.
    if (texts_.size() * 2 > slots_.size()) grow();
    return id;
}

void TreeTexts::grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
        // Stored texts are distinct, so the first free slot will do without comparing.
        std::size_t i = hashes_[id] & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = id + 1;
    }
}

}  // namespace chainflow
