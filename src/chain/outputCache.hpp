// outputCache: the outputs of the transactions the fast walk met last, within
// a byte budget, for the inputs that spend them. Use from one thread.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/nodeAnswers.hpp"

namespace chainflow {

class OutputCache {
public:
    // Holds at most about `budgetBytes` of heap, as costOf() reckons it.
    explicit OutputCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

    // Keeps the outputs of `txid` as the newest entry, unless it holds them
    // already; then drops the least recently used entries (this one too, when
    // it alone is over the budget) until the budget holds.
    void put(const std::string& txid, const std::vector<TxOutput>& outputs);
    // The outputs of `txid`, which become the newest entry; null when not held.
    // Valid until the next put().
    const std::vector<TxOutput>* get(const std::string& txid);

    // What an entry costs: its list and map nodes, the two copies of the id,
    // the outputs and their address texts, each with its allocation.
    static std::size_t costOf(const std::string& txid, const std::vector<TxOutput>& outputs);
    std::size_t usedBytes() const { return used_; }
    std::size_t entries() const { return order_.size(); }

private:
    struct Entry {
        std::string txid;
        std::vector<TxOutput> outputs;
        std::size_t cost;
    };
    std::size_t budget_;
    std::size_t used_ = 0;
    std::list<Entry> order_;  // newest first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace chainflow
