#include "chain/outputCache.hpp"

namespace chainflow {

namespace {

constexpr std::size_t kAllocationBytes = 16;  // what the heap adds to each allocation
constexpr std::size_t kIndexSlotBytes = 64;   // the map's bucket and node besides the entry

}  // namespace

std::size_t OutputCache::costOf(const std::string& txid, const std::vector<TxOutput>& outputs) {
    std::size_t cost = 2 * sizeof(Entry) + kIndexSlotBytes + 2 * (txid.size() + kAllocationBytes);
    for (const TxOutput& o : outputs) {
        cost += sizeof(TxOutput) + kAllocationBytes;
        for (const std::string& a : o.addresses) cost += sizeof(std::string) + a.size() + kAllocationBytes;
    }
    return cost;
}

void OutputCache::put(const std::string& txid, const std::vector<TxOutput>& outputs) {
    if (index_.count(txid) != 0) return;
    const std::size_t cost = costOf(txid, outputs);
    order_.push_front(Entry{txid, outputs, cost});
    index_.emplace(txid, order_.begin());
    used_ += cost;
    while (used_ > budget_ && !order_.empty()) {
        used_ -= order_.back().cost;
        index_.erase(order_.back().txid);
        order_.pop_back();
    }
}

const std::vector<TxOutput>* OutputCache::get(const std::string& txid) {
    auto it = index_.find(txid);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->outputs;
}

}  // namespace chainflow
