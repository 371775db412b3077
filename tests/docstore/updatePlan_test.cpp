// Update operators and upserts, as (document, update) -> result rows.
#include <gtest/gtest.h>

#include "docstoreProcess.hpp"
#include "updatePlan.hpp"

namespace docstore {
namespace {

using test::json;

// Wraps a parsed document as a BSON value without copying it: the value points into b's own
// buffer. b therefore has to outlive the value, and the value must not go to bson_value_destroy,
// which would free memory that b still owns.
bson_value_t docValue(const test::Bson& b) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_DOCUMENT;
    // libbson declares the data pointer as non-const, so the cast is there to fit the field;
    // nothing is written through it here.
    v.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(b.get()));
    v.value.v_doc.data_len = b->len;
    return v;
}

// A row is judged by `result` first: with a text there, the update must succeed and `code` is not
// compared; with nullptr, `code` is what the test checks.
struct ApplyCase {
    const char* doc;
    const char* update;
    const char* result;  // relaxed JSON of the result, or nullptr for an error
    ErrorCode code;
};

// Rows worth knowing before a change: new fields from one $set come out in name order (z, c.d, b
// become b, c, z); setting a.4 on a two-element array fills positions 2 and 3 with null; unsetting
// a.0 leaves a null, so the 2 keeps its index; $inc on a missing field starts from the amount
// itself, and 2147483647 + 1 gives 2147483648 instead of wrapping round.
const ApplyCase kApply[] = {
    {R"({"_id": 1, "a": 1, "b": 2})", R"({"x": 5})", R"({ "_id" : 1, "x" : 5 })", ErrorCode::None},
    {R"({"_id": 1, "a": 1})", R"({"_id": 1, "x": 5})", R"({ "_id" : 1, "x" : 5 })", ErrorCode::None},
    {R"({"_id": 1, "a": 1})", R"({"_id": 2})", nullptr, ErrorCode::ImmutableField},
    {R"({"_id": 1, "a": 1, "b": 2})", R"({"$set": {"a": 9}})", R"({ "_id" : 1, "a" : 9, "b" : 2 })", ErrorCode::None},
    {R"({"_id": 1})", R"({"$set": {"z": 1, "c.d": 2, "b": 3}})", R"({ "_id" : 1, "b" : 3, "c" : { "d" : 2 }, "z" : 1 })",
     ErrorCode::None},
    {R"({"_id": 1, "a": [1, 2]})", R"({"$set": {"a.4": 5}})", R"({ "_id" : 1, "a" : [ 1, 2, null, null, 5 ] })",
     ErrorCode::None},
    {R"({"_id": 1, "a": 5})", R"({"$set": {"a.b": 1}})", nullptr, ErrorCode::PathNotViable},
    {R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": ""}})", R"({ "_id" : 1, "b" : 2 })", ErrorCode::None},
    {R"({"_id": 1, "a": [1, 2]})", R"({"$unset": {"a.0": 1, "nope": 1}})", R"({ "_id" : 1, "a" : [ null, 2 ] })",
     ErrorCode::None},
    {R"({"_id": 1, "n": {"$numberInt": "1"}})", R"({"$inc": {"n": {"$numberInt": "2"}}})",
     R"({ "_id" : 1, "n" : 3 })", ErrorCode::None},
    {R"({"_id": 1, "n": {"$numberInt": "2147483647"}})", R"({"$inc": {"n": {"$numberInt": "1"}}})",
     R"({ "_id" : 1, "n" : 2147483648 })", ErrorCode::None},
    {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5, "m": 2}})", R"({ "_id" : 1, "n" : 1.5, "m" : 2 })",
     ErrorCode::None},
    {R"({"_id": 1, "n": "x"})", R"({"$inc": {"n": 1}})", nullptr, ErrorCode::TypeMismatch},
    {R"({"_id": 1})", R"({"$inc": {"n": "1"}})", nullptr, ErrorCode::TypeMismatch},
    {R"({"_id": 1})", R"({"$set": {"a": 1}, "$inc": {"a": 1}})", nullptr, ErrorCode::ConflictingUpdateOperators},
    {R"({"_id": 1})", R"({"$set": {"a": 1, "a.b": 1}})", nullptr, ErrorCode::ConflictingUpdateOperators},
    {R"({"_id": 1})", R"({"$set": {"_id": 2}})", nullptr, ErrorCode::ImmutableField},
    {R"({"_id": 1, "a": 1})", R"({"$set": {"_id": 1, "a": 2}})", R"({ "_id" : 1, "a" : 2 })", ErrorCode::None},
    {R"({"_id": 1})", R"({"$push": {"a": 1}})", nullptr, ErrorCode::NotImplemented},
    {R"({"_id": 1})", R"({"$bogus": {"a": 1}})", nullptr, ErrorCode::FailedToParse},
    {R"({"_id": 1})", R"({"$set": {"a": 1}, "b": 2})", nullptr, ErrorCode::FailedToParse},
    {R"({"_id": 1})", R"({"a": 1, "$set": {"b": 2}})", nullptr, ErrorCode::DollarPrefixedFieldName},
    {R"({"_id": 1})", R"({"$set": 5})", nullptr, ErrorCode::FailedToParse},
    {R"({"_id": 1})", R"({"$set": {"": 5}})", nullptr, ErrorCode::EmptyFieldName},
    {R"({"_id": 1})", R"({"$set": {"a.$": 5}})", nullptr, ErrorCode::NotImplemented},
    {R"({"_id": 1, "k": 1})", R"({"$setOnInsert": {"k": 2}})", R"({ "_id" : 1, "k" : 1 })", ErrorCode::None},
};

// One Error runs through both stages, so an error row passes whether parse() or apply() reports
// the code. The row does not say which stage has to refuse.
TEST(UpdatePlan, AppliesOperatorsAndReplacements) {
    for (const ApplyCase& c : kApply) {
        const auto doc = json(c.doc);
        // Declared before the plan and so destroyed after it: the value made by docValue() points
        // into this buffer.
        const auto update = json(c.update);
        UpdatePlan plan;
        Error e = UpdatePlan::parse(docValue(update), plan);
        BsonPtr out;
        // Applied only if the parse succeeded; otherwise e keeps the parse error for the
        // comparison below.
        if (e.ok()) e = plan.apply(viewOf(doc.get()), out);
        // An error row ends here, before the assertion on e.ok(), which would fail it.
        if (!c.result) {
            EXPECT_EQ(e.code, c.code) << c.update << " on " << c.doc << ": " << e.message;
            continue;
        }
        // An ASSERT leaves the whole test, so the rows after a failing one are not run; it also
        // keeps toJson() from being given the output of a failed apply.
        ASSERT_TRUE(e.ok()) << c.update << " on " << c.doc << ": " << e.message;
        EXPECT_EQ(test::toJson(out.get()), c.result) << c.update << " on " << c.doc;
    }
}

// There is no error code here, as each row must both parse and build.
struct UpsertCase {
    const char* filter;
    const char* update;
    const char* result;  // with "<oid>" where a fresh ObjectId goes
};

// Equality conditions of the filter seed the new document: k from {"$eq": 2}, c from inside $and,
// and a.b as a nested object, while x with $gt leaves nothing. A replacement takes over just the
// filter's _id, so k is gone in the fourth row. In the last row the update's own _id is used and
// moves to the front.
const UpsertCase kUpserts[] = {
    {R"({"k": "a"})", R"({"$inc": {"n": 1}})", R"({ "_id" : <oid>, "k" : "a", "n" : 1 })"},
    {R"({"_id": 7, "k": {"$eq": 2}, "x": {"$gt": 1}})", R"({"$set": {"y": 1}})", R"({ "_id" : 7, "k" : 2, "y" : 1 })"},
    {R"({"a.b": 1, "$and": [{"c": 2}]})", R"({"$setOnInsert": {"d": 3}})",
     R"({ "_id" : <oid>, "a" : { "b" : 1 }, "c" : 2, "d" : 3 })"},
    {R"({"_id": 5, "k": 1})", R"({"v": 2})", R"({ "_id" : 5, "v" : 2 })"},
    {R"({"k": 1})", R"({"v": 2, "_id": 9})", R"({ "_id" : 9, "v" : 2 })"},
};

TEST(UpdatePlan, BuildsUpsertedDocuments) {
    for (const UpsertCase& c : kUpserts) {
        const auto filter = json(c.filter);
        const auto update = json(c.update);
        UpdatePlan plan;
        ASSERT_TRUE(UpdatePlan::parse(docValue(update), plan).ok()) << c.update;
        BsonPtr out;
        const Error e = plan.buildUpsert(viewOf(filter.get()), out);
        ASSERT_TRUE(e.ok()) << c.filter << ": " << e.message;
        std::string got = test::toJson(out.get());
        // Looks for the opening of an ObjectId as toJson() prints it; rows whose _id is given as a
        // number have none.
        const auto oid = got.find("{ \"$oid\" : \"");
        // 39 is the length of the whole printed id: 12 characters up to the opening quote, 24 hex
        // digits, and 3 for the closing quote, space and brace. The id differs on each run, so it
        // is swapped for a fixed text. Without the npos check, replace() would throw on a document
        // that has no ObjectId.
        if (oid != std::string::npos) got.replace(oid, 39, "<oid>");
        EXPECT_EQ(got, c.result) << c.filter << " / " << c.update;
    }
}

}  // namespace
}  // namespace docstore
