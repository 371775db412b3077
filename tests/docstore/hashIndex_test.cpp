// The hash index against a brute-force scan of the same documents.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "docstoreProcess.hpp"
#include "filter.hpp"
#include "hashIndex.hpp"
#include "keyOrder.hpp"
#include "postingList.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

using test::json;

// The parsed paths and the key pattern are filled in the same loop, so both list the fields in the
// order given; {"k", "n"} yields the pattern {"k": 1, "n": 1}.
IndexDefinition definitionFor(std::initializer_list<const char*> fields, bool unique = false) {
    IndexDefinition s;
    s.name = "test";
    BsonPtr key = newBson();
    for (const char* f : fields) {
        s.fields.push_back(makeFieldPath(f));
        bson_append_int32(key.get(), f, -1, 1);
    }
    // The pattern is copied because `key` frees its document when the function returns.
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
    // An id is a position in docs, and an empty slot stands for an erased document.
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
    // Key values follow the index's field order, whatever order the filter names them in. Just the
    // first value of each equality is used, so callers pass plain equalities; of an $in, the other
    // values would never be probed.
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
        // A new walk is built for each step, so this tests resuming from a given id and not the
        // state kept inside one walk. With `after` empty, the first step starts at the largest id.
        const auto id = IdRunWalk{runs, -1, after}.next();
        if (!id) break;
        // The resume point moves before the filter is asked; otherwise a rejected candidate would
        // come back forever.
        after = id;
        if (docs[*id] && filter.matches(docs[*id].view())) back.push_back(*id);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(back.rbegin(), back.rend()), out);
    return out;
}

// Reads that check their candidates skip comparing keys unless two keys on
// the probe path share a hash; among 150,000 keys some do (a 32-bit hash),
// and every key still brings its own document.
TEST(HashIndex, CheckedLookupsFindEveryKeyAmongSharedHashes) {
    // 150,000 keys make about 11.25 billion pairs over 4.29 billion hash values, so two or three
    // pairs sharing a hash are to be expected.
    constexpr std::uint32_t kDocs = 150000;
    std::vector<OwnedDoc> docs;
    docs.reserve(kDocs);
    // The index gets the address of docs, so the vector itself has to outlive it and stay in
    // place.
    HashIndex index{definitionFor({"k"}), &docs, 3};
    for (std::uint32_t i = 0; i < kDocs; ++i) {
        BsonPtr d = newBson();
        bson_append_int64(d.get(), "k", 1, i);
        docs.push_back(OwnedDoc::copyOf(d.get()));
        index.insert(i, docs[i].view());
    }
    std::uint32_t lost = 0, extra = 0;
    for (std::uint32_t i = 0; i < kDocs; ++i) {
        IndexKey key;
        key.size = 1;
        // The key is built by hand with the type the documents store, which spares parsing a
        // filter for each of the 150,000 lookups.
        key.values[0].value_type = BSON_TYPE_INT64;
        key.values[0].value.v_int64 = i;
        std::vector<IdRun> runs;
        index.checkedCandidateRuns(key, runs);
        bool found = false;
        IdRunWalk walk{runs, 1, std::nullopt};
        while (const auto id = walk.next()) {
            // Each k belongs to one document, whose id equals it, and no filter narrows the
            // candidates here as lookup does. Any other id is therefore a stray from a different
            // key.
            if (*id == i) {
                found = true;
            } else {
                ++extra;
            }
        }
        lost += !found;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(extra, 0u);  // two keys sharing a hash are told apart by comparing them
}

// Documents are inserted, then erased or replaced at random, and finally renumbered. After the
// changes and again after the renumbering, the index must give the same ids as a full scan.
TEST(HashIndex, AgreesWithAScanThroughInsertsReplacementsAndErasures) {
    std::vector<OwnedDoc> docs;
    HashIndex index{definitionFor({"k", "n"}), &docs, 42};
    // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng{7};
    auto makeDoc = [&](std::uint32_t i) {
        // Twenty values of k and three of n make 60 ordinary keys for 3000 documents, so a key is
        // shared by dozens of ids.
        const int k = static_cast<int>(rng() % 20);
        const int n = static_cast<int>(rng() % 3);
        std::string text;
        switch (rng() % 4) {  // the same number as int32, int64 or double, or an array now and then
            case 0: text = "{\"k\": " + std::to_string(k) + ", \"n\": {\"$numberInt\": \"" + std::to_string(n) + "\"}}"; break;
            case 1: text = "{\"k\": " + std::to_string(k) + ", \"n\": {\"$numberLong\": \"" + std::to_string(n) + "\"}}"; break;
            case 2: text = "{\"k\": " + std::to_string(k) + ", \"n\": " + std::to_string(n) + ".0}"; break;
            // An array puts the document under each of its elements: [5, 99] must be found by k 5
            // and by k 99. No ordinary k reaches 99, so the lookup of 99 below finds arrays alone.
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
        // erase is given the old document, so it has to run before the slot is emptied or
        // overwritten.
        index.erase(id, docs[id].view());
        if (round % 3 == 0) {
            docs[id] = OwnedDoc{};
        } else {
            docs[id] = makeDoc(id);
            index.insert(id, docs[id].view());
        }
    }
    // The filters hold n as an int32 while many documents hold it as an int64 or a double, so
    // equal numbers of different types must lead to the same key.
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
    // Ids are handed out in scan order, so the survivors keep their relative order: live slots 0,
    // 2 and 5 become 0, 1 and 2. Empty slots keep the value 0, but their entries were already
    // erased from the index.
    for (std::uint32_t i = 0; i < docs.size(); ++i)
        if (docs[i]) {
            newIds[i] = static_cast<std::uint32_t>(packed.size());
            packed.push_back(std::move(docs[i]));
        }
    // The packed documents are moved into the same vector, since the index still refers to docs by
    // address.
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
    // The int64 1 equals the stored int32 1, so document 0 is reported. The second argument names
    // an id to ignore; UINT32_MAX is no document's id here.
    EXPECT_EQ(index.findSame(viewOf(sameNumber.get()), UINT32_MAX), std::optional<std::uint32_t>{0});
    EXPECT_EQ(index.findSame(viewOf(sameNumber.get()), 0), std::nullopt);  // itself, when replacing
    const auto missing = json(R"({"c": 1})");
    // A document without the field counts as null, so {"c": 1} collides with {"b": 1}, which has
    // id 2.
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
        // The list is given an id only if the model does not hold it, so it never sees a live id
        // twice. An id removed earlier may return.
        if (model.insert(id).second) list.add(id);
        if (i % 5 == 0 && !model.empty()) {
            // The candidate lies at most six above the smallest live id, so removals gather near
            // the front. It may not be live, in which case the list is not asked.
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
    // This id is far above the 20,000 used, and removing an id that was never added returns false.
    EXPECT_FALSE(list.remove(1u << 30));
    // The largest id, through removals at the end and late arrivals below it.
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(list.last(), *model.rbegin()) << round;
        const std::uint32_t newest = *model.rbegin();
        model.erase(newest);
        EXPECT_TRUE(list.remove(newest));
        // After the largest id goes, the id two below it is put back if absent: with 19998
        // removed, 19996 may return, and last must be right in the next round either way.
        if (round % 3 == 0 && model.insert(newest - 2).second) list.add(newest - 2);
    }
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
                // A removed entry keeps its place in the run with the kDeadId bit set. An id dead
                // in one run but live in another still belongs to the union.
                const bool dead = rng() % 5 == 0;
                list.push_back(dead ? id | kDeadId : id);
                if (!dead) live.insert(id);
            }
        }
        std::vector<IdRun> runs;
        // A run of one live id carries the id itself with a null pointer. Other runs point into
        // `lists`, which must not change while they are walked.
        for (const auto& list : lists)
            runs.push_back(list.size() == 1 && !(list[0] & kDeadId) ? IdRun{nullptr, 1, list[0]}
                                                                      : IdRun{list.data(), list.size(), 0});
        const std::vector<std::uint32_t> ascending(live.begin(), live.end());
        // The starting points are none, the lowest possible id, a middle one, one known to be
        // live, and 3000, which lies above every id. The start itself is excluded, so walking up
        // from 3000 or down from 0 gives nothing.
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

TEST(KeyOrder, WalksItsValuesInOrderTiesInNaturalOrderThroughChanges) {
    // Whole numbers, doubles and strings, many of them shared by several ids.
    std::mt19937 rng{7};
    std::vector<std::string> texts;
    // Lengths repeat every 3 and letters every 7, so the 40 texts hold 21 different strings and
    // ties are certain. valueOf lends pointers into them, so texts must stay unchanged from here
    // on.
    for (int i = 0; i < 40; ++i) texts.push_back(std::string(1 + i % 3, static_cast<char>('a' + i % 7)));
    auto valueOf = [&](std::uint32_t seed) {
        bson_value_t v{};
        // Integers and doubles overlap on purpose: seed 102 gives the int32 2 and seed 4 the
        // double 2.0, which compare equal and so tie across types.
        if (seed % 3 == 0) {
            v.value_type = BSON_TYPE_INT32;
            v.value.v_int32 = static_cast<std::int32_t>(seed % 50);
        } else if (seed % 3 == 1) {
            v.value_type = BSON_TYPE_DOUBLE;
            v.value.v_double = static_cast<double>(seed % 60) / 2;
        } else {
            const std::string& t = texts[seed % texts.size()];
            v.value_type = BSON_TYPE_UTF8;
            v.value.v_utf8.str = const_cast<char*>(t.c_str());
            v.value.v_utf8.len = static_cast<std::uint32_t>(t.size());
        }
        return v;
    };
    std::vector<std::optional<bson_value_t>> values(3000);
    std::vector<std::pair<bson_value_t, std::uint32_t>> entries;
    for (std::uint32_t id = 0; id < values.size(); ++id) {
        values[id] = valueOf(static_cast<std::uint32_t>(rng()));
        entries.emplace_back(*values[id], id);
    }
    KeyOrder order;
    order.build(entries);
    for (int n = 0; n < 1500; ++n) {  // moves, erasures and returns
        const std::uint32_t id = rng() % values.size();
        // The entry is removed under its old value, so this comes before values[id] is
        // overwritten. About a quarter of the picks leave the id without a value, and a later pick
        // can bring it back.
        if (values[id]) order.remove(*values[id], id);
        values[id] = rng() % 4 == 0 ? std::nullopt : std::optional{valueOf(static_cast<std::uint32_t>(rng()))};
        if (values[id]) order.add(*values[id], id);
    }

    auto number = [](double d) {
        bson_value_t v{};
        v.value_type = BSON_TYPE_DOUBLE;
        v.value.v_double = d;
        return v;
    };
    // Seed 2 picks the third text, "ccc".
    bson_value_t text = valueOf(2);
    // The fields are the low bound, whether it is included, the high bound, and whether that is
    // included; the first range means 10 <= v < 20. No range at all walks every value.
    std::vector<std::optional<KeyRange>> ranges = {
        std::nullopt,
        KeyRange{number(10), true, number(20), false},
        KeyRange{number(10.5), false, std::nullopt, true},
        KeyRange{std::nullopt, true, number(3), true},
        KeyRange{number(30), true, number(5), true},  // empty
        KeyRange{text, true, std::nullopt, true},
        KeyRange{std::nullopt, true, text, false},
    };
    for (const auto& range : ranges) {
        std::vector<std::uint32_t> expected;
        for (std::uint32_t id = 0; id < values.size(); ++id) {
            if (!values[id]) continue;
            const bson_value_t& v = *values[id];
            if (range) {
                // A range open on one side stays within the kind of value of its one bound, so
                // "above 10.5" does not run on into strings. Each range needs at least one bound
                // for this line to have something to read.
                const bson_value_t& bracket = range->low ? *range->low : *range->high;
                if (canonicalRank(v.value_type) != canonicalRank(bracket.value_type)) continue;
                if (range->low) {
                    const int c = compareValues(v, *range->low);
                    if (c < 0 || (c == 0 && !range->lowInclusive)) continue;
                }
                if (range->high) {
                    const int c = compareValues(v, *range->high);
                    if (c > 0 || (c == 0 && !range->highInclusive)) continue;
                }
            }
            expected.push_back(id);
        }
        // The ids are gathered in ascending order and the sort is stable, so equal values keep
        // ascending ids. The backward walk must be the exact reverse, with ties in descending
        // order.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return compareValues(*values[a], *values[b]) < 0; });
        for (const int direction : {1, -1}) {
            std::vector<std::uint32_t> walked;
            order.walk(range, direction, [&](std::uint32_t id) {
                walked.push_back(id);
                return true;
            });
            std::vector<std::uint32_t> want = expected;
            if (direction < 0) std::reverse(want.begin(), want.end());
            EXPECT_EQ(walked, want) << "direction " << direction;
            // Stopping early stops at once.
            std::size_t seen = 0;
            // The callback returns false on its fifth call, so exactly five ids are seen, or all
            // of them when the range holds fewer.
            order.walk(range, direction, [&](std::uint32_t) { return ++seen < 5; });
            EXPECT_EQ(seen, std::min<std::size_t>(5, want.size()));
        }
        if (range) {
            // The range's runs hold the same ids.
            std::vector<IdRun> runs;
            order.rangeRuns(*range, runs);
            IdRunWalk walk{runs, 1, std::nullopt};
            std::vector<std::uint32_t> merged;
            while (const auto id = walk.next()) merged.push_back(*id);
            std::vector<std::uint32_t> natural = expected;
            // Runs are merged by id and lose the order of values, so the expected ids are sorted
            // by number before comparing.
            std::sort(natural.begin(), natural.end());
            EXPECT_EQ(merged, natural);
        }
    }
}

}  // namespace
}  // namespace docstore
