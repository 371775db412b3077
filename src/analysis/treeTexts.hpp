// treeTexts: every text of one tree held once and numbered, so that the
// walk, its membership tests and the answer's writer work on numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace chainflow {

// Every distinct text of one tree once, numbered from 0 in order of first
// meeting; the empty text is 0. Not copyable: views point into its own blocks.
class TreeTexts {
public:
    TreeTexts();
    TreeTexts(const TreeTexts&) = delete;
    TreeTexts& operator=(const TreeTexts&) = delete;
    TreeTexts(TreeTexts&&) = default;
    TreeTexts& operator=(TreeTexts&&) = default;

    static constexpr std::uint32_t kNone = 0xffffffff;
    // The number of `text`, a new one when it is not there yet.
    std::uint32_t intern(std::string_view text);
    // The number of `text`, or kNone.
    std::uint32_t find(std::string_view text) const;
    // Valid for the life of these texts.
    std::string_view text(std::uint32_t id) const { return texts_[id]; }
    std::size_t size() const { return texts_.size(); }

private:
    std::uint32_t findSlot(std::string_view text, std::size_t hash) const;
    void grow();

    std::vector<std::string_view> texts_;
    std::vector<std::size_t> hashes_;     // of texts_, by number
    std::vector<std::uint32_t> slots_;    // open addressing: number + 1, 0 when free
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;
};

// TreeTexts::intern with a few texts of one document remembered: the texts of
// an edge repeat each other (its txid is its from or its to) and the texts
// every edge has ("to" for arrows), so most are found without hashing.
class RecentTexts {
public:
    explicit RecentTexts(TreeTexts& texts) : texts_(texts) {}

    // Makes `text`, already numbered `id`, one of the remembered texts.
    void remember(std::string_view text, std::uint32_t id) {
        recent_[next_] = {text, id};
        next_ = (next_ + 1) % kRemembered;
    }
    std::uint32_t operator()(std::string_view text) {
        for (const auto& [seen, id] : recent_)
            if (seen.size() == text.size() && (seen.data() == text.data() || seen == text)) return id;
        const std::uint32_t id = texts_.intern(text);
        remember(text, id);
        return id;
    }

private:
    static constexpr std::size_t kRemembered = 4;
    TreeTexts& texts_;
    std::pair<std::string_view, std::uint32_t> recent_[kRemembered] = {};
    std::size_t next_ = 0;
};

// A flag per text number, growing with the texts.
class TextFlags {
public:
    bool test(std::uint32_t text) const { return text < flags_.size() && flags_[text]; }
    // Sets the flag; false when it was set already.
    bool set(std::uint32_t text) {
        if (text >= flags_.size()) flags_.resize(std::max<std::size_t>(text + 1, flags_.size() * 2), 0);
        if (flags_[text]) return false;
        flags_[text] = 1;
        return true;
    }

private:
    std::vector<unsigned char> flags_;
};

}  // namespace chainflow
