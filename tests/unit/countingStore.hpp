// A store over a MemoryStore that counts its set-membership reads, and
// stores of small graphs, for the tree tests.
#pragma once

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memoryStore.hpp"
#include "store/chainStore.hpp"

namespace chainflow {

// Counts the set-membership reads of "edges" and "nodes".
class CountingStore final : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;

    // The findIn calls on "edges" ("nodes") so far.
    int findInsOf(std::string_view collection) const {
        return collection == "edges" ? edgeReads_.load() : collection == "nodes" ? nodeReads_.load() : 0;
    }

    Error findIn(std::string_view c, std::string_view key, const std::vector<std::string_view>& values,
                 const Visit& v) const override {
        ++(c == "edges" ? edgeReads_ : nodeReads_);
        return ForwardingStore::findIn(c, key, values, v);
    }
    using DocumentStore::findIn;

private:
    mutable std::atomic<int> edgeReads_{0};
    mutable std::atomic<int> nodeReads_{0};
};

// The memory store first, so that it outlives the chain store over it.
struct Fixture {
    std::unique_ptr<MemoryStore> memory;
    CountingStore* counting;
    std::unique_ptr<ChainStore> store;
};

// An edge of a test graph, written "from>to"; its txid is that text unless given.
struct TestEdge {
    std::string fromTo;
    double label = 1.0;
    std::string txid;

    TestEdge(const char* text) : fromTo(text) {}           // a plain text in a table
    TestEdge(std::string text) : fromTo(std::move(text)) {}  // a made one
    TestEdge(const char* text, double l, std::string t = "") : fromTo(text), label(l), txid(std::move(t)) {}

    EdgeModel model() const {
        const std::size_t gt = fromTo.find('>');
        return EdgeModel{txid.empty() ? fromTo : txid, fromTo.substr(0, gt), fromTo.substr(gt + 1), label, "to", 1};
    }
};

// A store holding `edges` in this order, and an address node for each of `nodes`.
inline Fixture storeWith(const std::vector<TestEdge>& edges, const std::vector<std::string>& nodes = {}) {
    auto memory = std::make_unique<MemoryStore>();
    auto owned = std::make_unique<CountingStore>(*memory);
    CountingStore* counting = owned.get();
    Fixture f{std::move(memory), counting, std::make_unique<ChainStore>(std::move(owned))};
    for (const TestEdge& e : edges) EXPECT_TRUE(insertOne(f.store->edges(), e.model()).ok());
    for (const std::string& n : nodes)
        EXPECT_TRUE(insertOne(f.store->nodes(), NodeModel{n, n, n, "1", 1, "dot", "address"}).ok());
    return f;
}

// A test name made of a case's `name`: its letters and digits, words joined by "_".
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string out;
    for (const char c : std::string_view(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

}  // namespace chainflow
