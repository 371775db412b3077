#include "chain/outputCache.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace chainflow {

struct OutputCache::Entry {
    Entry* newer;
    Entry* older;
    std::uint32_t cost;
    std::uint32_t keyBytes;
    std::uint32_t outputs;
    bool packed;  // the key is a hex id's 32 bytes
    // Then the key, up to a multiple of 4 bytes; one 4-byte start per output,
    // counted from the first output; the outputs.

    const char* key() const { return reinterpret_cast<const char*>(this) + sizeof(Entry); }
    const char* starts() const { return key() + padded(keyBytes); }
    const char* data() const { return starts() + kStartBytes * outputs; }
    char* key() { return reinterpret_cast<char*>(this) + sizeof(Entry); }
    char* starts() { return key() + padded(keyBytes); }
    char* data() { return starts() + kStartBytes * outputs; }

    static constexpr std::size_t kStartBytes = sizeof(std::uint32_t);
    static std::size_t padded(std::size_t n) { return (n + kStartBytes - 1) & ~(kStartBytes - 1); }
    // The bytes of an entry of a key of `keyBytes` and these outputs, whose
    // own bytes are `data`.
    static std::size_t bytesOf(std::size_t keyBytes, std::size_t outputs, std::size_t data) {
        return sizeof(Entry) + padded(keyBytes) + kStartBytes * outputs + data;
    }
};

namespace {

constexpr std::size_t kHeapWordBytes = 8;         // what the heap keeps before each allocation
constexpr std::size_t kHeapAlignBytes = 16;       // what it rounds allocations to
constexpr std::size_t kHeapSmallestBytes = 32;    // its smallest allocation
constexpr std::size_t kIndexBytesPerEntry = 24;   // 8-byte slots, at least 3/8 of them used
constexpr std::size_t kHexIdChars = 64;
constexpr std::size_t kPackedIdBytes = kHexIdChars / 2;
constexpr std::size_t kSmallestIndex = 16;

std::size_t heapBytes(std::size_t n) {
    const std::size_t chunk = (n + kHeapWordBytes + kHeapAlignBytes - 1) & ~(kHeapAlignBytes - 1);
    return chunk < kHeapSmallestBytes ? kHeapSmallestBytes : chunk;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A packed id and a text of the same 32 bytes hash apart (the constant is
// any odd 64-bit number).
std::uint64_t hashOf(std::string_view key, bool packed) {
    return std::hash<std::string_view>{}(key) ^ (packed ? 0x9e3779b97f4a7c15ULL : 0);
}

// An id as the index holds it: a 64-digit lowercase hex id as its 32 bytes,
// any other text as it is. `packed` tells the two apart.
struct Key {
    char bytes[kPackedIdBytes];
    std::string_view view;
    bool packed = false;
    std::uint64_t hash = 0;

    explicit Key(const std::string& id) : bytes{}, view(id) {
        if (id.size() == kHexIdChars) {
            packed = true;
            for (std::size_t i = 0; i < kPackedIdBytes && packed; ++i) {
                const int hi = hexValue(id[2 * i]);
                const int lo = hexValue(id[2 * i + 1]);
                if (hi < 0 || lo < 0) packed = false;
                else bytes[i] = static_cast<char>(hi << 4 | lo);
            }
            if (packed) view = std::string_view(bytes, kPackedIdBytes);
        }
        hash = hashOf(view, packed);
    }
};

std::size_t varintBytes(std::size_t n) {
    std::size_t bytes = 1;
    for (; n >= 0x80; n >>= 7) ++bytes;
    return bytes;
}

char* writeVarint(char* p, std::size_t n) {
    for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>((n & 0x7f) | 0x80);
    *p++ = static_cast<char>(n);
    return p;
}

const char* readVarint(const char* p, std::size_t& n) {
    n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return p;
    }
}

std::size_t outputsBytes(const std::vector<TxOutput>& outputs) {
    std::size_t bytes = 0;
    for (const TxOutput& o : outputs) {
        bytes += sizeof(double) + varintBytes(o.addresses.size());
        for (const std::string& a : o.addresses) bytes += varintBytes(a.size()) + a.size();
    }
    return bytes;
}

}  // namespace

std::size_t OutputCache::Outputs::size() const { return entry_->outputs; }

TxOutput OutputCache::Outputs::at(std::size_t i) const {
    std::uint32_t start = 0;
    std::memcpy(&start, entry_->starts() + Entry::kStartBytes * i, sizeof start);
    const char* p = entry_->data() + start;
    TxOutput o;
    std::memcpy(&o.value, p, sizeof o.value);
    p += sizeof o.value;
    std::size_t addresses = 0;
    p = readVarint(p, addresses);
    o.addresses.reserve(addresses);
    for (std::size_t k = 0; k < addresses; ++k) {
        std::size_t n = 0;
        p = readVarint(p, n);
        o.addresses.emplace_back(p, n);
        p += n;
    }
    return o;
}

std::size_t OutputCache::costOf(const std::string& txid, const std::vector<TxOutput>& outputs) {
    const Key key(txid);
    return heapBytes(Entry::bytesOf(key.view.size(), outputs.size(), outputsBytes(outputs))) + kIndexBytesPerEntry;
}

std::uint64_t OutputCache::homeOf(const Entry* e) {
    return hashOf(std::string_view(e->key(), e->keyBytes), e->packed);
}

OutputCache::~OutputCache() {
    while (oldest_ != nullptr) {
        Entry* e = oldest_;
        oldest_ = e->newer;
        std::free(e);
    }
}

OutputCache::Entry* OutputCache::find(std::string_view key, bool packed, std::uint64_t hash, std::size_t& slot) const {
    const std::size_t mask = slots_.size() - 1;
    for (slot = hash & mask; slots_[slot] != nullptr; slot = (slot + 1) & mask) {
        const Entry* e = slots_[slot];
        if (e->packed == packed && e->keyBytes == key.size() && std::memcmp(e->key(), key.data(), key.size()) == 0)
            return slots_[slot];
    }
    return nullptr;
}

void OutputCache::link(Entry* e) {
    e->newer = nullptr;
    e->older = newest_;
    if (newest_ != nullptr) newest_->newer = e;
    else oldest_ = e;
    newest_ = e;
}

void OutputCache::unlink(Entry* e) {
    if (e->newer != nullptr) e->newer->older = e->older;
    else newest_ = e->older;
    if (e->older != nullptr) e->older->newer = e->newer;
    else oldest_ = e->newer;
}

void OutputCache::grow() {
    std::vector<Entry*> old(slots_.empty() ? kSmallestIndex : 2 * slots_.size(), nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (Entry* e : old) {
        if (e == nullptr) continue;
        std::size_t slot = homeOf(e) & mask;
        while (slots_[slot] != nullptr) slot = (slot + 1) & mask;
        slots_[slot] = e;
    }
}

// Drops the oldest entry; the entries after it in its run of slots move back
// so that every entry stays reachable from its home slot.
void OutputCache::dropOldest() {
    Entry* e = oldest_;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = homeOf(e) & mask;
    while (slots_[hole] != e) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != nullptr; next = (next + 1) & mask) {
        const std::size_t home = homeOf(slots_[next]) & mask;
        // The entry at `next` may fill the hole unless its home lies after the
        // hole, up to `next`, going round.
        const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (homeBetween) continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    slots_[hole] = nullptr;
    unlink(e);
    used_ -= e->cost;
    --count_;
    std::free(e);
}

void OutputCache::put(const std::string& txid, const std::vector<TxOutput>& outputs) {
    const Key key(txid);
    std::size_t slot = 0;
    if (!slots_.empty() && find(key.view, key.packed, key.hash, slot) != nullptr) return;
    const std::size_t data = outputsBytes(outputs);
    const std::size_t cost = costOf(txid, outputs);
    // The oldest go first; an entry over the whole budget goes last of all,
    // so it is not kept and takes the rest with it.
    const bool over = cost > budget_ || cost > std::numeric_limits<std::uint32_t>::max();
    while (count_ > 0 && (over || used_ + cost > budget_)) dropOldest();
    if (over) {
        std::vector<Entry*>().swap(slots_);  // nothing left for the index to count
        return;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    find(key.view, key.packed, key.hash, slot);

    void* memory = std::malloc(Entry::bytesOf(key.view.size(), outputs.size(), data));
    if (memory == nullptr) throw std::bad_alloc();
    Entry* e = new (memory) Entry{nullptr,
                                  nullptr,
                                  static_cast<std::uint32_t>(cost),
                                  static_cast<std::uint32_t>(key.view.size()),
                                  static_cast<std::uint32_t>(outputs.size()),
                                  key.packed};
    std::memcpy(e->key(), key.view.data(), key.view.size());
    char* const starts = e->starts();
    char* const first = e->data();
    char* p = first;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto start = static_cast<std::uint32_t>(p - first);
        std::memcpy(starts + Entry::kStartBytes * i, &start, sizeof start);
        const TxOutput& o = outputs[i];
        std::memcpy(p, &o.value, sizeof o.value);
        p += sizeof o.value;
        p = writeVarint(p, o.addresses.size());
        for (const std::string& a : o.addresses) {
            p = writeVarint(p, a.size());
            std::memcpy(p, a.data(), a.size());
            p += a.size();
        }
    }
    slots_[slot] = e;
    link(e);
    used_ += cost;
    ++count_;
}

OutputCache::Outputs OutputCache::get(const std::string& txid) {
    if (slots_.empty()) return Outputs();
    const Key key(txid);
    std::size_t slot = 0;
    Entry* e = find(key.view, key.packed, key.hash, slot);
    if (e == nullptr) return Outputs();
    unlink(e);
    link(e);
    return Outputs(e);
}

}  // namespace chainflow
