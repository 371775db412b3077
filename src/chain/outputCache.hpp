// outputCache: the outputs of the transactions the fast walk met last, within
// a byte budget, for the inputs that spend them. Use from one thread.
//
// Each entry is one allocation: its links in the use order, the id (a
// 64-digit lowercase hex id as its 32 bytes), a table of where each output
// starts, then the outputs one after the other (the value's 8 bytes, the
// number of addresses, each address as its length and its bytes). The index
// is an open-addressing table of entry pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/nodeAnswers.hpp"

namespace chainflow {

class OutputCache {
    struct Entry;

public:
    // The outputs of one held transaction, read from its entry. Valid until
    // the next put(); empty (false) when the transaction is not held.
    class Outputs {
    public:
        Outputs() = default;
        explicit operator bool() const { return entry_ != nullptr; }
        std::size_t size() const;
        // Output `i` (< size()) as it was put.
        TxOutput at(std::size_t i) const;

    private:
        friend class OutputCache;
        explicit Outputs(const Entry* entry) : entry_(entry) {}
        const Entry* entry_ = nullptr;
    };

    // Holds at most about `budgetBytes` of heap, as costOf() reckons it.
    explicit OutputCache(std::size_t budgetBytes) : budget_(budgetBytes) {}
    ~OutputCache();
    OutputCache(const OutputCache&) = delete;
    OutputCache& operator=(const OutputCache&) = delete;

    // Keeps the outputs of `txid` as the newest entry, unless it holds them
    // already; then drops the least recently used entries (this one too, when
    // it alone is over the budget) until the budget holds.
    void put(const std::string& txid, const std::vector<TxOutput>& outputs);
    // The outputs of `txid`, which become the newest entry.
    Outputs get(const std::string& txid);

    // What an entry costs: its allocation as the heap rounds it, with the
    // heap's own word, and its share of the index (the index is grown at
    // three quarters full, so it holds at most this many bytes per entry
    // while the count of entries does not fall).
    static std::size_t costOf(const std::string& txid, const std::vector<TxOutput>& outputs);
    std::size_t usedBytes() const { return used_; }
    std::size_t entries() const { return count_; }

private:
    // The entry of `key`, or null and the free slot where it would go.
    Entry* find(std::string_view key, bool packed, std::uint64_t hash, std::size_t& slot) const;
    static std::uint64_t homeOf(const Entry* e);  // the hash of its key
    void link(Entry* e);    // as the newest
    void unlink(Entry* e);  // from the use order
    void dropOldest();
    void grow();

    std::size_t budget_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    Entry* newest_ = nullptr;
    Entry* oldest_ = nullptr;
    std::vector<Entry*> slots_;  // a power of two of them, or none
};

}  // namespace chainflow
