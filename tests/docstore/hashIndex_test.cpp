// The hash index against a brute-force scan of the same documents.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "docstoreProcess.hpp"
#include "filter.hpp"
#include "hashIndex.hpp"
#include "postingList.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

using test::json;

IndexDefinition definitionFor(std::initializer_list<const char*> fields, bool unique = false) {
    IndexDefinition s;
    s.name = "test";
    BsonPtr key = newBson();
    for (const char* f : fields) {
        s.fields.push_back(makeFieldPath(f));
        bson_append_int32(key.get(), f, -1, 1);
    }
    s.keyPattern = OwnedDoc::copyOf(key.get());
    s.unique = unique;
    return s;
}

// The ids a scan finds for {field: value, ...}, ascending.
std::vector<std::uint32_t> scan(const std::vector<OwnedDoc>& docs, const char* filterJson) {
    const auto f = json(filterJson);
    Filter filter;
    EXPECT_TRUE(Filter::compile(viewOf(f.get()), filter).ok());
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < docs.size(); ++i)
        if (docs[i] && filter.matches(docs[i].view())) ids.push_back(i);
    return ids;
}

// The index's candidates for the same filter, narrowed by the filter as a query would.
std::vector<std::uint32_t> lookup(const HashIndex& index, const std::vector<OwnedDoc>& docs, const char* filterJson) {
    const auto f = json(filterJson);
    Filter filter;
    EXPECT_TRUE(Filter::compile(viewOf(f.get()), filter).ok());
    IndexKey key;
    const auto eqs = filter.equalities();
    key.size = index.definition().fields.size();
    for (std::size_t i = 0; i < key.size; ++i) {
        for (const auto& eq : eqs)
            if (eq.path->dotted == index.definition().fields[i].dotted) key.values[i] = eq.values[0];
    }
    std::vector<IdRun> runs;
    index.candidateRuns(key, runs);
    std::vector<std::uint32_t> out;
    IdRunWalk walk{runs, 1, std::nullopt};
    while (const auto id = walk.next())
        if (docs[*id] && filter.matches(docs[*id].view())) out.push_back(*id);
    // Walking backwards, resuming after each id, gives the same ids reversed.
    std::vector<std::uint32_t> back;
    std::optional<std::uint32_t> after;
    for (;;) {
        const auto id = IdRunWalk{runs, -1, after}.next();
        if (!id) break;
        after = id;
        if (docs[*id] && filter.matches(docs[*id].view())) back.push_back(*id);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(back.rbegin(), back.rend()), out);
    return out;
}

TEST(HashIndex, AgreesWithAScanThroughInsertsReplacementsAndErasures) {
    std::vector<OwnedDoc> docs;
    HashIndex index{definitionFor({"k", "n"}), &docs, 42};
    std::mt19937 rng{7};
    auto makeDoc = [&](std::uint32_t i) {
        const int k = static_cast<int>(rng() % 20);
        const int n = static_cast<int>(rng() % 3);
        std::string text;
        switch (rng() % 4) {  // the same number as int32, int64 or double, or an array now and then
            case 0: text = "{\"k\": " + std::to_string(k) + ", \"n\": {\"$numberInt\": \"" + std::to_string(n) + "\"}}"; break;
            case 1: text = "{\"k\": " + std::to_string(k) + ", \"n\": {\"$numberLong\": \"" + std::to_string(n) + "\"}}"; break;
            case 2: text = "{\"k\": " + std::to_string(k) + ", \"n\": " + std::to_string(n) + ".0}"; break;
            default: text = "{\"k\": [" + std::to_string(k) + ", 99], \"n\": " + std::to_string(n) + "}"; break;
        }
        if (i % 17 == 0) text = "{\"n\": 1}";  // k missing: indexed as null
        return OwnedDoc::copyOf(json(text).get());
    };
    for (std::uint32_t i = 0; i < 3000; ++i) {
        docs.push_back(makeDoc(i));
        index.insert(i, docs[i].view());
    }
    for (std::uint32_t round = 0; round < 3000; ++round) {
        const std::uint32_t id = rng() % docs.size();
        if (!docs[id]) continue;
        index.erase(id, docs[id].view());
        if (round % 3 == 0) {
            docs[id] = OwnedDoc{};
        } else {
            docs[id] = makeDoc(id);
            index.insert(id, docs[id].view());
        }
    }
    for (int k = 0; k < 20; ++k)
        for (const char* n : {"0", "1", "2"}) {
            const std::string f = "{\"k\": " + std::to_string(k) + ", \"n\": " + n + "}";
            EXPECT_EQ(lookup(index, docs, f.c_str()), scan(docs, f.c_str())) << f;
        }
    EXPECT_EQ(lookup(index, docs, R"({"k": null, "n": 1})"), scan(docs, R"({"k": null, "n": 1})"));
    EXPECT_EQ(lookup(index, docs, R"({"k": 99, "n": 2})"), scan(docs, R"({"k": 99, "n": 2})"));

    // Closing the gaps renumbers every entry.
    std::vector<std::uint32_t> newIds(docs.size(), 0);
    std::vector<OwnedDoc> packed;
    for (std::uint32_t i = 0; i < docs.size(); ++i)
        if (docs[i]) {
            newIds[i] = static_cast<std::uint32_t>(packed.size());
            packed.push_back(std::move(docs[i]));
        }
    docs = std::move(packed);
    index.renumber(newIds);
    for (int k = 0; k < 20; ++k) {
        const std::string f = "{\"k\": " + std::to_string(k) + ", \"n\": 1}";
        EXPECT_EQ(lookup(index, docs, f.c_str()), scan(docs, f.c_str())) << f;
    }
}

TEST(HashIndex, FindsDuplicatesForUniqueChecks) {
    std::vector<OwnedDoc> docs;
    HashIndex index{definitionFor({"a"}, /*unique=*/true), &docs, 1};
    for (const char* d : {R"({"a": 1})", R"({"a": "x"})", R"({"b": 1})"}) {
        docs.push_back(OwnedDoc::copyOf(json(d).get()));
        index.insert(static_cast<std::uint32_t>(docs.size() - 1), docs.back().view());
    }
    const auto sameNumber = json(R"({"a": {"$numberLong": "1"}})");
    EXPECT_EQ(index.findSame(viewOf(sameNumber.get()), UINT32_MAX), std::optional<std::uint32_t>{0});
    EXPECT_EQ(index.findSame(viewOf(sameNumber.get()), 0), std::nullopt);  // itself, when replacing
    const auto missing = json(R"({"c": 1})");
    EXPECT_EQ(index.findSame(viewOf(missing.get()), UINT32_MAX), std::optional<std::uint32_t>{2});
    const auto fresh = json(R"({"a": 2})");
    EXPECT_EQ(index.findSame(viewOf(fresh.get()), UINT32_MAX), std::nullopt);
}

}  // namespace
}  // namespace docstore

namespace docstore {
namespace {

// Ids kept in order through appends, out-of-order arrivals and removals.
TEST(PostingList, KeepsIdsAscendingWhateverTheOrderOfChanges) {
    PostingList list;
    std::set<std::uint32_t> model;
    std::mt19937 rng{3};
    for (std::uint32_t i = 0; i < 20000; ++i) {
        const std::uint32_t id = i % 3 == 0 ? i : rng() % (i + 1);  // mostly appends, some arrive late
        if (model.insert(id).second) list.add(id);
        if (i % 5 == 0 && !model.empty()) {
            const std::uint32_t gone = *model.begin() + rng() % 7;
            if (model.erase(gone)) {
                EXPECT_TRUE(list.remove(gone));
            }
        }
    }
    std::vector<IdRun> runs;
    list.appendRuns(runs);
    std::vector<std::uint32_t> walked;
    IdRunWalk walk{runs, 1, std::nullopt};
    while (const auto id = walk.next()) walked.push_back(*id);
    EXPECT_EQ(walked, std::vector<std::uint32_t>(model.begin(), model.end()));
    EXPECT_EQ(list.liveCount(), model.size());
    EXPECT_EQ(list.first(), *model.begin());
    EXPECT_FALSE(list.remove(1u << 30));
}

// The union of runs, walked from every starting point in both directions,
// whether the walk merges through its heap (few runs) or one sorted copy
// (many): each live id once, in order, removed entries skipped.
TEST(IdRunWalk, GivesTheUnionOfItsRunsInOrderFromAnyPoint) {
    std::mt19937 rng{5};
    for (const std::size_t runCount : {1u, 3u, 32u, 33u, 400u}) {
        std::vector<std::vector<std::uint32_t>> lists(runCount);
        std::set<std::uint32_t> live;
        for (auto& list : lists) {
            std::set<std::uint32_t> ids;
            const std::size_t n = 1 + rng() % 6;
            while (ids.size() < n) ids.insert(rng() % 3000);  // runs overlap: ids repeat across runs
            for (const std::uint32_t id : ids) {
                const bool dead = rng() % 5 == 0;
                list.push_back(dead ? id | kDeadId : id);
                if (!dead) live.insert(id);
            }
        }
        std::vector<IdRun> runs;
        for (const auto& list : lists)
            runs.push_back(list.size() == 1 && !(list[0] & kDeadId) ? IdRun{nullptr, 1, list[0]}
                                                                      : IdRun{list.data(), list.size(), 0});
        const std::vector<std::uint32_t> ascending(live.begin(), live.end());
        for (const std::optional<std::uint32_t> after : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                         std::optional<std::uint32_t>{1500},
                                                         std::optional<std::uint32_t>{ascending.front()},
                                                         std::optional<std::uint32_t>{3000}}) {
            for (const int direction : {1, -1}) {
                std::vector<std::uint32_t> expected;
                for (const std::uint32_t id : ascending)
                    if (!after || (direction > 0 ? id > *after : id < *after)) expected.push_back(id);
                if (direction < 0) std::reverse(expected.begin(), expected.end());
                std::vector<std::uint32_t> walked;
                IdRunWalk walk{runs, direction, after};
                while (const auto id = walk.next()) walked.push_back(*id);
                EXPECT_EQ(walked, expected) << runCount << " runs, direction " << direction;
            }
        }
    }
}

}  // namespace
}  // namespace docstore
