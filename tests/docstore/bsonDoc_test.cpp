// Reading stored documents without libbson's per-element checks: the key
// seek and the UTF-8 check agree with libbson's own answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsonDoc.hpp"
#include "bsonValidate.hpp"
#include "docstoreProcess.hpp"

namespace docstore {
namespace {

// One element of every type, each named after it, the sought one last.
BsonPtr everyType() {
    BsonPtr d = newBson();
    bson_t* b = d.get();
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
    const std::uint8_t bytes[3] = {1, 2, 3};
    bson_decimal128_t dec;
    bson_decimal128_from_string("1.5", &dec);
    BSON_APPEND_DOUBLE(b, "double", 1.5);
    BSON_APPEND_UTF8(b, "string", "text");
    BSON_APPEND_DOCUMENT(b, "document", test::json(R"({"a": {"b": 1}})").get());
    BSON_APPEND_ARRAY(b, "array", test::json(R"({"0": 1, "1": "x"})").get());
    BSON_APPEND_BINARY(b, "binary", BSON_SUBTYPE_BINARY, bytes, 3);
    BSON_APPEND_UNDEFINED(b, "undefined");
    BSON_APPEND_OID(b, "oid", &oid);
    BSON_APPEND_BOOL(b, "bool", true);
    BSON_APPEND_DATE_TIME(b, "date", 1234);
    BSON_APPEND_NULL(b, "null");
    BSON_APPEND_REGEX(b, "regex", "a.*b", "i");
    BSON_APPEND_DBPOINTER(b, "dbpointer", "db.c", &oid);
    BSON_APPEND_CODE(b, "code", "f()");
    BSON_APPEND_SYMBOL(b, "symbol", "sym");
    BSON_APPEND_CODE_WITH_SCOPE(b, "codewscope", "g()", test::json(R"({"x": 1})").get());
    BSON_APPEND_INT32(b, "int32", 7);
    BSON_APPEND_TIMESTAMP(b, "timestamp", 1, 2);
    BSON_APPEND_INT64(b, "int64", 8);
    BSON_APPEND_DECIMAL128(b, "decimal", &dec);
    BSON_APPEND_MAXKEY(b, "maxkey");
    BSON_APPEND_MINKEY(b, "minkey");
    BSON_APPEND_INT32(b, "", 9);  // an empty name is a name too
    return d;
}

TEST(SeekKey, FindsWhatAnIteratorFindsPastEveryType) {
    const BsonPtr d = everyType();
    const DocView doc = viewOf(d.get());
    ASSERT_TRUE(validateBson(doc.data, doc.len).ok());
    bson_iter_t all;
    ASSERT_TRUE(iterInit(&all, doc));
    int seen = 0;
    while (bson_iter_next(&all)) {
        bson_iter_t it;
        ASSERT_TRUE(seekKey(doc, iterKey(&all), &it)) << iterKey(&all);
        EXPECT_EQ(bson_iter_offset(&it), bson_iter_offset(&all)) << iterKey(&all);
        EXPECT_EQ(bson_iter_type(&it), bson_iter_type(&all)) << iterKey(&all);
        ++seen;
    }
    EXPECT_EQ(seen, 22);
    bson_iter_t it;
    for (const char* absent : {"a", "int", "minkeys", "b"}) EXPECT_FALSE(seekKey(doc, absent, &it)) << absent;
    EXPECT_FALSE(seekKey(DocView{doc.data, 4}, "double", &it));
}

// A length that points past the document stops the seek there, never reading beyond.
TEST(SeekKey, StopsAtALengthPastTheEnd) {
    const auto d = test::json(R"({"s": "abc", "n": 1})");
    std::vector<std::uint8_t> bytes(bson_get_data(d.get()), bson_get_data(d.get()) + d->len);
    const DocView doc{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
    bson_iter_t it;
    EXPECT_TRUE(seekKey(doc, "n", &it));
    bytes[7] = 0x7f;  // the string's length
    EXPECT_FALSE(seekKey(doc, "n", &it));
    EXPECT_FALSE(seekKey(doc, "s", &it));  // libbson refuses the element itself
}

// checkUtf8 passes ASCII over in words: a bad byte anywhere in a string or a
// name, at every place within and past a word, is still found, and libbson's
// answer stands for everything else.
TEST(CheckUtf8, AgreesWithLibbsonWhereverTheOddByteFalls) {
    const std::vector<std::string> odd{"\xff", "\xc3\xa9", "\xc0\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
                                       "\xf4\x90\x80\x80", "\xe2\x82", "\x80", std::string{"\0", 1}};
    for (const std::string& o : odd) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 9}) {
                const std::string text = std::string(before, 'a') + o + std::string(after, 'b');
                const bool expected = bson_utf8_validate(text.data(), text.size(), true);
                BsonPtr inString = newBson();
                bson_append_utf8(inString.get(), "k", 1, text.data(), static_cast<int>(text.size()));
                EXPECT_EQ(checkUtf8(viewOf(inString.get())).ok(), expected) << "string, " << before << " before";
                if (text.find('\0') != std::string::npos) continue;  // no name holds a NUL
                BsonPtr inName = newBson();
                BsonPtr inner = newBson();
                bson_append_int32(inner.get(), text.data(), static_cast<int>(text.size()), 1);
                bson_append_document(inName.get(), "outer", 5, inner.get());
                EXPECT_EQ(checkUtf8(viewOf(inName.get())).ok(), expected) << "name, " << before << " before";
            }
        }
    }
}

}  // namespace
}  // namespace docstore
