// textSet: a set of texts that owns them in one buffer and finds them by open
// addressing, for sets that are filled and probed many times per item, such
// as the keys a batch of blocks may store. A caller that probes several sets
// with one text hashes it once (hashOf) and passes the hash along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chainflow {

class TextSet {
public:
    using Hash = std::uint64_t;
    static Hash hashOf(std::string_view text) noexcept;

    bool contains(std::string_view text) const noexcept { return contains(text, hashOf(text)); }
    // `hash` must be hashOf(text).
    bool contains(std::string_view text, Hash hash) const noexcept;
    // True when the text was not in the set yet.
    bool insert(std::string_view text) { return insert(text, hashOf(text)); }
    bool insert(std::string_view text, Hash hash);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The texts in the order they were first inserted, viewing the set's buffer.
    std::vector<std::string_view> texts() const;

private:
    struct Entry {
        std::size_t offset;
        std::size_t length;
        Hash hash;  // kept, so that growing hashes nothing again
    };
    // A slot holds the upper half of its text's hash beside the entry's
    // number plus one (0: an empty slot), so that a probe reads a text only
    // when those halves agree.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t entry = 0;
    };

    std::string_view textOf(const Entry& e) const noexcept { return {texts_.data() + e.offset, e.length}; }
    // The slot holding `text`, or the empty slot where it would go.
    std::size_t find(std::string_view text, Hash hash) const noexcept;
    void grow();

    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // a power of two long, at most half full
};

}  // namespace chainflow
