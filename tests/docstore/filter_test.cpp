// Query matching: each row a filter, a document and whether it matches.
#include <gtest/gtest.h>

#include "docstoreProcess.hpp"
#include "filter.hpp"

namespace docstore {
namespace {

using test::json;

// Both texts go through libbson's JSON reader, which decides the BSON types compared: 1 becomes an
// int32, 1.0 a double, and $numberLong or $date wrappers give an int64 or a date.
struct MatchCase {
    const char* filter;
    const char* doc;
    bool matches;
};

// Numbers are compared by value across types, so 1 matches 1.0 but not "1". A condition on an
// array holds if the whole array or one direct element satisfies it: 1 matches [3, 1] but not
// [[1]]. $ne, $nin and $not negate that whole answer, so {"$ne": 2} fails on [1, 2] and succeeds
// on a missing field. A missing field equals null, yet $exists tells the two apart. Range
// operators stay within one kind of value: {"$lt": 2} rejects "1", and a date bound rejects a
// plain number.
const MatchCase kMatches[] = {
    {R"({})", R"({"a": 1})", true},
    {R"({"a": 1})", R"({"a": 1})", true},
    {R"({"a": 1})", R"({"a": {"$numberLong": "1"}})", true},
    {R"({"a": 1})", R"({"a": 1.0})", true},
    {R"({"a": {"$numberLong": "5"}})", R"({"a": 5.0})", true},
    {R"({"a": 1})", R"({"a": "1"})", false},
    {R"({"a": 1})", R"({})", false},
    {R"({"a": 1})", R"({"a": [3, 1]})", true},
    {R"({"a": [3, 1]})", R"({"a": [3, 1]})", true},
    {R"({"a": [3, 1]})", R"({"a": [1, 3]})", false},
    {R"({"a": [3, 1]})", R"({"a": [[3, 1], 2]})", true},
    {R"({"a": 1})", R"({"a": [[1]]})", false},
    {R"({"a": {"b": 1}})", R"({"a": {"b": 1.0}})", true},
    {R"({"a": {"b": 1}})", R"({"a": {"b": 1, "c": 2}})", false},
    {R"({"a.b": 2})", R"({"a": {"b": 2}})", true},
    {R"({"a.b": 2})", R"({"a": [{"b": 1}, {"b": 2}]})", true},
    {R"({"a.1": 9})", R"({"a": [8, 9]})", true},
    {R"({"a.1": 9})", R"({"a": {"1": 9}})", true},
    {R"({"a.b.c": 1})", R"({"a": {"b": 5}})", false},
    {R"({"a": null})", R"({})", true},
    {R"({"a": null})", R"({"a": null})", true},
    {R"({"a": null})", R"({"a": 0})", false},
    {R"({"a.b": null})", R"({"a": [{"b": 1}, {"c": 1}]})", true},
    {R"({"a": {"$eq": 2}})", R"({"a": 2.0})", true},
    {R"({"a": {"$ne": 2}})", R"({"a": 3})", true},
    {R"({"a": {"$ne": 2}})", R"({})", true},
    {R"({"a": {"$ne": 2}})", R"({"a": [1, 2]})", false},
    {R"({"a": {"$gt": 2}})", R"({"a": 2.5})", true},
    {R"({"a": {"$gt": 2}})", R"({"a": {"$numberLong": "2"}})", false},
    {R"({"a": {"$gte": 2}})", R"({"a": {"$numberLong": "2"}})", true},
    {R"({"a": {"$lt": 2}})", R"({"a": "1"})", false},
    {R"({"a": {"$lt": 10}})", R"({"a": [20, 5]})", true},
    {R"({"a": {"$lt": 10}})", R"({"a": {"$numberDouble": "NaN"}})", false},
    {R"({"a": {"$gte": {"$numberDouble": "NaN"}}})", R"({"a": {"$numberDouble": "NaN"}})", true},
    {R"({"a": {"$gt": 1, "$lt": 3}})", R"({"a": 2})", true},
    {R"({"a": {"$gt": 1, "$lt": 3}})", R"({"a": 3})", false},
    {R"({"d": {"$gt": {"$date": "2020-01-01T00:00:00Z"}, "$lt": {"$date": "2020-02-01T00:00:00Z"}}})",
     R"({"d": {"$date": "2020-01-15T00:00:00Z"}})", true},
    {R"({"d": {"$gt": {"$date": "2020-01-01T00:00:00Z"}}})", R"({"d": {"$date": "2020-01-01T00:00:00Z"}})", false},
    {R"({"d": {"$gt": {"$date": "2020-01-01T00:00:00Z"}}})", R"({"d": 99999999999999})", false},
    {R"({"a": {"$gte": null}})", R"({})", true},
    {R"({"a": {"$in": [1, "x"]}})", R"({"a": "x"})", true},
    {R"({"a": {"$in": [1, "x"]}})", R"({"a": 2})", false},
    {R"({"a": {"$in": [null]}})", R"({})", true},
    {R"({"a": {"$in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}})", R"({"a": 12.0})", true},
    {R"({"a": {"$in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}})", R"({"a": 13})", false},
    {R"({"a": {"$nin": [1, 2]}})", R"({"a": 3})", true},
    {R"({"a": {"$nin": [1, 2]}})", R"({})", true},
    {R"({"a": {"$nin": [1, 2]}})", R"({"a": [5, 2]})", false},
    {R"({"a": {"$exists": true}})", R"({"a": null})", true},
    {R"({"a": {"$exists": false}})", R"({"a": null})", false},
    {R"({"a": {"$exists": false}})", R"({"b": 1})", true},
    {R"({"a.b": {"$exists": true}})", R"({"a": [{"c": 1}, {"b": 1}]})", true},
    {R"({"a": {"$not": {"$gt": 5}}})", R"({})", true},
    {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": "x"})", true},
    {R"({"a": {"$not": {"$gt": 5}}})", R"({"a": 6})", false},
    {R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"a": 1, "b": 2})", true},
    {R"({"$and": [{"a": 1}, {"b": 2}]})", R"({"a": 1, "b": 3})", false},
    {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"a": 0, "b": 2})", true},
    {R"({"$or": [{"a": 1}, {"b": 2}]})", R"({"a": 0, "b": 0})", false},
    {R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"a": 0, "b": 0})", true},
    {R"({"a": 1, "$or": [{"b": 1}, {"c": 1}]})", R"({"a": 1, "c": 1})", true},
    {R"({"$comment": "why", "a": 1})", R"({"a": 1})", true},
};

TEST(Filter, MatchesLikeMongoDB) {
    for (const MatchCase& c : kMatches) {
        // viewOf hands out a data pointer and a length, so both documents stay in named variables
        // until the match is done.
        const auto filterDoc = json(c.filter);
        const auto doc = json(c.doc);
        Filter f;
        const Error e = Filter::compile(viewOf(filterDoc.get()), f);
        // A filter that fails to compile ends the test here, since matches would then mean
        // nothing. A wrong answer below only marks its row and the loop goes on.
        ASSERT_TRUE(e.ok()) << c.filter << ": " << e.message;
        EXPECT_EQ(f.matches(viewOf(doc.get())), c.matches) << c.filter << " on " << c.doc;
    }
}

struct RefusalCase {
    const char* filter;
    ErrorCode code;
    const char* message;
};

// BadValue goes to filters that are malformed, NotImplemented to operators the store recognises
// but does not answer. In {"$gt": 1, "b": 2} the first key makes the object a list of operators,
// so b is reported as an unknown operator and not taken as a field. A regular expression given as
// a plain value is refused under the same name as $regex.
const RefusalCase kRefusals[] = {
    {R"({"a": {"$foo": 1}})", ErrorCode::BadValue, "unknown operator: $foo"},
    {R"({"a": {"$gt": 1, "b": 2}})", ErrorCode::BadValue, "unknown operator: b"},
    {R"({"$foo": 1})", ErrorCode::BadValue, "unknown top level operator: $foo"},
    {R"({"$and": []})", ErrorCode::BadValue, "$and/$or/$nor must be a nonempty array"},
    {R"({"$or": {"a": 1}})", ErrorCode::BadValue, "$or must be an array"},
    {R"({"$or": [1]})", ErrorCode::BadValue, "$or/$and/$nor entries need to be full objects"},
    {R"({"a": {"$in": 1}})", ErrorCode::BadValue, "$in needs an array"},
    {R"({"a": {"$not": {}}})", ErrorCode::BadValue, "$not cannot be empty"},
    {R"({"a": {"$regex": "x"}})", ErrorCode::NotImplemented, "$regex"},
    {R"({"a": {"$regularExpression": {"pattern": "x", "options": ""}}})", ErrorCode::NotImplemented, "$regex"},
    {R"({"a": {"$elemMatch": {"b": 1}}})", ErrorCode::NotImplemented, "$elemMatch"},
    {R"({"$where": "true"})", ErrorCode::NotImplemented, "$where"},
    {R"({"$expr": {"$eq": ["$a", 1]}})", ErrorCode::NotImplemented, "$expr"},
};

TEST(Filter, RefusesWhatItCannotAnswer) {
    for (const RefusalCase& c : kRefusals) {
        const auto filterDoc = json(c.filter);
        Filter f;
        const Error e = Filter::compile(viewOf(filterDoc.get()), f);
        EXPECT_EQ(e.code, c.code) << c.filter;
        // The expected text may stand anywhere in the message, so wording around it can change
        // without touching the table.
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.filter << ": " << e.message;
    }
}

// An equality is reported for a plain value and for $in, and those inside $and are lifted to the
// top level. The range on c and the array value of e are left out.
TEST(Filter, ReportsTopLevelEqualitiesForIndexes) {
    const auto filterDoc = json(R"({"a": 1, "b": {"$in": [2, 3]}, "c": {"$gt": 1}, "$and": [{"d": "x"}], "e": [1]})");
    Filter f;
    ASSERT_TRUE(Filter::compile(viewOf(filterDoc.get()), f).ok());
    std::vector<std::string> paths;
    // Each entry becomes its path and its number of values: {"$in": [2, 3]} on b gives "b/2". The
    // comparison also fixes the order, which is that of the filter.
    for (const auto& eq : f.equalities()) paths.push_back(eq.path->dotted + "/" + std::to_string(eq.values.size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"a/1", "b/2", "d/1"}));
}

}  // namespace
}  // namespace docstore
