/*
 * Keeps texts end to end in one buffer, an entry per text with its offset, length and hash, and a
 * table of slots that refer to entries by number. Lookups and inserts both go through find, which
 * probes linearly from the hash's low bits. Nothing is ever removed, so an empty slot ends a
 * probe.
 */
#include "base/textSet.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace chainflow {

namespace {

constexpr std::size_t kFirstSlots = 16;

std::uint32_t tagOf(TextSet::Hash hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

TextSet::Hash TextSet::hashOf(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

std::size_t TextSet::find(std::string_view text, Hash hash) const noexcept {
    // Needs a non-empty table; its power-of-two size makes the mask work as a modulo. The loop
    // ends because at least half the slots are empty.
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.entry == 0) return i;
        if (s.tag == tag && textOf(entries_[s.entry - 1]) == text) return i;
    }
}

bool TextSet::contains(std::string_view text, Hash hash) const noexcept {
    if (entries_.empty()) return false;
    return slots_[find(text, hash)].entry != 0;
}

bool TextSet::insert(std::string_view text, Hash hash) {
    if (slots_.empty()) slots_.resize(kFirstSlots);
    std::size_t at = find(text, hash);
    if (slots_[at].entry != 0) return false;
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw std::length_error("a text set holds at most 2^32 - 2 texts");
    // With 16 slots the ninth text triggers growth, as 2 * 9 exceeds 16. The slot found before is
    // then stale and is looked up again.
    if (2 * (entries_.size() + 1) > slots_.size()) {
        grow();
        at = find(text, hash);
    }
    entries_.push_back(Entry{texts_.size(), text.size(), hash});
    texts_.append(text);
    slots_[at] = Slot{tagOf(hash), static_cast<std::uint32_t>(entries_.size())};
    return true;
}

void TextSet::grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.entry == 0) continue;
        const Hash hash = entries_[s.entry - 1].hash;
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        while (slots_[i].entry != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

std::vector<std::string_view> TextSet::texts() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(textOf(e));
    return out;
}

}  // namespace chainflow
