// BSON order and hashing: the rules equality lookups and sorts rest on.
#include <gtest/gtest.h>

#include "docstoreProcess.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

using test::json;

// The value of field "v" of a one-field JSON document (kept alive by `holder`).
bson_value_t valueOf(const test::Bson& holder) {
    // The iterator is local, but the value is returned as a copy of its struct, so it survives the
    // iterator. Strings, documents and arrays inside it still point into the holder's buffer.
    bson_iter_t it;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(bson_iter_init_find(&it, holder.get(), "v"));
    return *bson_iter_value(&it);
}

// With `higher` null, `lower` is compared with a second parse of itself.
struct OrderCase {
    const char* lower;
    const char* higher;  // nullptr: the two are equal
};

// Each row: {v: lower} sorts before {v: higher}, or equals it.
const OrderCase kOrder[] = {
    {R"({"v": {"$numberInt": "1"}})", nullptr},
    {R"({"v": {"$numberInt": "1"}})", R"({"v": {"$numberLong": "2"}})"},
    {R"({"v": {"$numberLong": "1"}})", nullptr},
    {R"({"v": 1.5})", R"({"v": {"$numberInt": "2"}})"},
    {R"({"v": {"$numberLong": "9007199254740993"}})", nullptr},  // 2^53+1: exact against int64, not a double
    {R"({"v": 9007199254740992.0})", R"({"v": {"$numberLong": "9007199254740993"}})"},
    {R"({"v": {"$numberDouble": "NaN"}})", R"({"v": {"$numberDouble": "-Infinity"}})"},
    {R"({"v": {"$numberDouble": "NaN"}})", nullptr},
    {R"({"v": {"$minKey": 1}})", R"({"v": null})"},
    {R"({"v": null})", R"({"v": -1e300})"},
    {R"({"v": 1e300})", R"({"v": ""})"},
    {R"({"v": "ab"})", R"({"v": "b"})"},
    {R"({"v": "a"})", R"({"v": "ab"})"},
    {R"({"v": "zzz"})", R"({"v": {}})"},
    {R"({"v": {"a": 1}})", R"({"v": {"a": 2}})"},
    {R"({"v": {"a": {"$numberInt": "1"}}})", nullptr},
    {R"({"v": {"a": 1}})", R"({"v": {"b": 0}})"},
    {R"({"v": {"a": 1}})", R"({"v": {"a": 1, "b": 0}})"},
    {R"({"v": {"z": 1}})", R"({"v": []})"},
    {R"({"v": [1, 2]})", R"({"v": [1, 3]})"},
    {R"({"v": [9]})", R"({"v": {"$binary": {"base64": "", "subType": "00"}}})"},
    {R"({"v": {"$oid": "000000000000000000000001"}})", R"({"v": {"$oid": "000000000000000000000002"}})"},
    {R"({"v": {"$oid": "ffffffffffffffffffffffff"}})", R"({"v": false})"},
    {R"({"v": false})", R"({"v": true})"},
    {R"({"v": true})", R"({"v": {"$date": "1970-01-01T00:00:00Z"}})"},
    {R"({"v": {"$date": "2020-01-01T00:00:00Z"}})", R"({"v": {"$date": "2020-01-01T00:00:01Z"}})"},
    {R"({"v": {"$date": {"$numberLong": "-1000"}}})", R"({"v": {"$date": "1970-01-01T00:00:00Z"}})"},
    {R"({"v": {"$date": "2099-01-01T00:00:00Z"}})", R"({"v": {"$timestamp": {"t": 0, "i": 1}}})"},
    {R"({"v": {"$timestamp": {"t": 1, "i": 9}}})", R"({"v": {"$timestamp": {"t": 2, "i": 0}}})"},
    {R"({"v": {"$timestamp": {"t": 1, "i": 9}}})", R"({"v": {"$regularExpression": {"pattern": "a", "options": ""}}})"},
    {R"({"v": {"$regularExpression": {"pattern": "a", "options": ""}}})", R"({"v": {"$maxKey": 1}})"},
};

// Checks each unequal pair in both directions, so a comparison that gives the right sign one way
// but not the reverse is caught. Just the sign counts, not the size of the result.
TEST(ValueOrder, FollowsMongoDBTypeAndValueOrder) {
    for (const OrderCase& c : kOrder) {
        const auto lo = json(c.lower);
        // An equal row is parsed twice, so the two values lie in separate buffers and equality has
        // to come from their contents, not from a shared address.
        const auto hi = json(c.higher ? c.higher : c.lower);
        // Both values point into lo and hi, which therefore stay in scope until the comparisons
        // are done.
        const bson_value_t a = valueOf(lo), b = valueOf(hi);
        if (!c.higher) {
            EXPECT_EQ(compareValues(a, b), 0) << c.lower;
            continue;
        }
        // The double 9007199254740992.0 against the int64 9007199254740993 shows why the
        // comparison must be exact: turned into a double, the integer rounds to ...992, the result
        // would be 0, and both checks would fail.
        EXPECT_LT(compareValues(a, b), 0) << c.lower << " < " << c.higher;
        EXPECT_GT(compareValues(b, a), 0) << c.higher << " > " << c.lower;
    }
}

// Values that compare equal must hash alike, across number types too.
const char* const kEqualGroups[][4] = {
    {R"({"v": {"$numberInt": "1"}})", R"({"v": {"$numberLong": "1"}})", R"({"v": 1.0})",
     R"({"v": {"$numberDecimal": "1"}})"},
    {R"({"v": -0.0})", R"({"v": {"$numberInt": "0"}})", R"({"v": {"$numberLong": "0"}})", R"({"v": 0.0})"},
    {R"({"v": {"a": {"$numberInt": "7"}, "b": "x"}})", R"({"v": {"a": 7.0, "b": "x"}})",
     R"({"v": {"a": {"$numberLong": "7"}, "b": "x"}})", R"({"v": {"a": 7.0, "b": "x"}})"},
    {R"({"v": [1, 2.5]})", R"({"v": [{"$numberLong": "1"}, 2.5]})", R"({"v": [1.0, 2.5]})", R"({"v": [1, 2.5]})"},
    {R"({"v": {"$numberDouble": "NaN"}})", R"({"v": {"$numberDecimal": "NaN"}})", R"({"v": {"$numberDouble": "NaN"}})",
     R"({"v": {"$numberDouble": "NaN"}})"},
};

// Equality and hash are checked together because a hash lookup needs both: if int32 1 and double
// 1.0 compared equal but hashed apart, a search for one would miss an entry stored under the
// other. The same holds for numbers nested in documents and arrays, and for -0.0 against 0.
TEST(ValueOrder, EqualValuesHashAlike) {
    for (const auto& group : kEqualGroups) {
        const auto first = json(group[0]);
        // The group's first text is compared with itself as well, from a second parse.
        for (const char* other : group) {
            const auto o = json(other);
            EXPECT_EQ(compareValues(valueOf(first), valueOf(o)), 0) << group[0] << " vs " << other;
            // Both sides get the same second argument, 7; the rule is about equal values hashed
            // with equal arguments.
            EXPECT_EQ(hashValue(valueOf(first), 7), hashValue(valueOf(o), 7)) << group[0] << " vs " << other;
        }
    }
}

// Unequal values may share a hash without breaking any lookup, so this is a check of quality, not
// of correctness. The inputs are fixed, so the outcome does not vary between runs unless the hash
// itself does.
TEST(ValueOrder, DifferentValuesUsuallyHashApart) {
    // Near neighbours on purpose: the number 1, the string "1", true, [1] and {"a": 1} differ
    // mainly in type or nesting, so a hash that left those out would be likely to collide here.
    const char* const values[] = {R"({"v": 1})", R"({"v": 2})", R"({"v": "1"})", R"({"v": 1.5})",
                                  R"({"v": true})", R"({"v": null})", R"({"v": [1]})", R"({"v": {"a": 1}})"};
    for (const char* a : values)
        for (const char* b : values) {
            // Compares pointers, not texts. Both loops read the same array, so this skips an entry
            // paired with itself; each other pair is tried in both orders.
            if (a == b) continue;
            const auto x = json(a), y = json(b);
            EXPECT_NE(hashValue(valueOf(x), 1), hashValue(valueOf(y), 1)) << a << " vs " << b;
        }
}

}  // namespace
}  // namespace docstore
