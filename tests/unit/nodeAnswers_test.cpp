/*
 * Checks how block and transaction answers are read member by member when no member is required.
 * JSON texts go through decodeText into a BlockAnswer or TxAnswer, with the rules set by the
 * helpers block and tx, so a case can hold just the members it is about. Tables cover the forms an
 * output's addresses take and the wrong shapes, whose errors must name both the member and the
 * kind of answer. The last test runs the same decoders over recorded node replies and checks by
 * hand that the main members were filled.
 */
#include "chain/nodeAnswers.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

using namespace chainflow;

namespace {

// Parses `json` and decodes it with `decode`; the parser must outlive the element.
template <class Answer, class Decode>
Error decodeText(std::string_view json, Answer& out, Decode decode) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(json)).get(root)) return Error::make(ErrorKind::BadReply, "bad JSON");
    return decode(root, out);
}

// The members as given: nothing is required.
constexpr AnswerRules kAsGiven{.wholeRecords = false};

// The lambda supplies kAsGiven as the third argument. With the standard rules, the partial objects
// used below would be refused for their missing members.
Error block(std::string_view json, BlockAnswer& out) {
    return decodeText(json, out, [](simdjson::dom::element r, BlockAnswer& b) { return decodeBlock(r, kAsGiven, b); });
}
Error tx(std::string_view json, TxAnswer& out) {
    return decodeText(json, out, [](simdjson::dom::element r, TxAnswer& t) { return decodeTx(r, kAsGiven, t); });
}

TEST(NodeAnswers, ReadsABlockAsTheNodeSendsIt) {
    BlockAnswer b;
    // Neighbouring members carry close but different values, such as "time" and "mediantime" one
    // second apart and "size" beside "strippedsize", so reading the wrong one would show. Members
    // that are not checked below, such as "difficulty", must not disturb the decoding.
    const Error e = block(R"({"hash":"0f0f","confirmations":19,"strippedsize":1373,"size":1952,"weight":6071,
        "height":102,"tx":["6871","43b1"],"time":1797730655,"mediantime":1797730654,"difficulty":4.6e-10,
        "previousblockhash":"6c8b","nextblockhash":"2bba"})",
                          b);
    ASSERT_TRUE(e.ok()) << e.text;
    EXPECT_EQ(b.hash, "0f0f");
    EXPECT_EQ(b.confirmations, 19u);
    EXPECT_EQ(b.size, 1952);
    EXPECT_EQ(b.height, 102);
    EXPECT_EQ(b.tx, (std::vector<std::string>{"6871", "43b1"}));
    EXPECT_EQ(b.time, 1797730655);
    EXPECT_EQ(b.previousblockhash, "6c8b");
    EXPECT_EQ(b.nextblockhash, "2bba");
}

TEST(NodeAnswers, AbsentOrNullMembersStayEmpty) {
    BlockAnswer b;
    // Covers both ways to be empty: "previousblockhash" is absent and "nextblockhash" is null.
    ASSERT_TRUE(block(R"({"hash":"00","height":0,"tx":["aa"],"nextblockhash":null})", b).ok());
    EXPECT_EQ(b.previousblockhash, "");  // the first block has none
    EXPECT_EQ(b.nextblockhash, "");
    EXPECT_EQ(b.confirmations, 0u);
    TxAnswer t;
    // A coinbase input spends no earlier output and so has no "txid", but it still takes its place
    // in vin. The value is written as the integer 1 and must be read as the amount 1.0.
    ASSERT_TRUE(tx(R"({"txid":"aa","vin":[{"coinbase":"0166","sequence":4294967295}],"vout":[{"value":1}]})", t).ok());
    ASSERT_EQ(t.vin.size(), 1u);
    EXPECT_EQ(t.vin[0].txid, "");
    ASSERT_EQ(t.vout.size(), 1u);
    EXPECT_EQ(t.vout[0].value, 1.0);
    EXPECT_TRUE(t.vout[0].addresses.empty());
}

struct OutputCase {
    std::string_view name;
    std::string_view script;  // the "scriptPubKey" member, "" for none
    std::vector<std::string> addresses;
};

// "addresses" takes precedence over "address" when it is a list. A null list counts as absent, so
// the lone address X is used, and with neither member the result is an empty list rather than an
// error.
const OutputCase kOutputCases[] = {
    {"list", R"("scriptPubKey":{"addresses":["A","B"],"type":"multisig"})", {"A", "B"}},
    {"lone address", R"("scriptPubKey":{"address":"A","type":"witness_v0_keyhash"})", {"A"}},
    {"list wins", R"("scriptPubKey":{"address":"X","addresses":["A"]})", {"A"}},
    {"null list", R"("scriptPubKey":{"address":"X","addresses":null})", {"X"}},
    {"empty list", R"("scriptPubKey":{"addresses":[]})", {}},
    {"nulldata", R"("scriptPubKey":{"asm":"OP_RETURN aa21","type":"nulldata"})", {}},
    {"no script", "", {}},
};

// Carries no state of its own; it ties TEST_P to the table, so that each row runs and is reported
// as a separate test.
class OutputAddresses : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputAddresses, ReadAsAList) {
    const OutputCase& c = GetParam();
    // The script is spliced in after "n", with a comma only when there is one. The "no script" row
    // therefore becomes {"vout":[{"value":0.5,"n":0}]}, which is still valid JSON.
    std::string json = R"({"vout":[{"value":0.5,"n":0)";
    if (!c.script.empty()) json += std::string(",") + std::string(c.script);
    json += "}]}";
    TxAnswer t;
    const Error e = tx(json, t);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.text;
    ASSERT_EQ(t.vout.size(), 1u);
    EXPECT_EQ(t.vout[0].value, 0.5);
    EXPECT_EQ(t.vout[0].addresses, c.addresses) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Scripts, OutputAddresses, ::testing::ValuesIn(kOutputCases));

struct BadCase {
    std::string_view json;
    std::string_view member;  // named in the message
};

// The numbers sit just outside what each field takes: 2147483648 is one above the largest 32-bit
// signed integer, and 18446744073709551615 fits 64 bits unsigned but not signed. 102.0 is refused
// although it is whole, because it is written as a floating-point number. A count of -1 is refused
// under these rules.
const BadCase kBadBlocks[] = {
    {R"([])", "not an object"},
    {R"("0f0f")", "not an object"},
    {R"(null)", "not an object"},
    {R"({"hash":5})", "\"hash\""},
    {R"({"height":"102"})", "\"height\""},
    {R"({"height":102.0})", "\"height\""},
    {R"({"confirmations":-1})", "\"confirmations\""},
    {R"({"size":2147483648})", "\"size\""},
    {R"({"time":18446744073709551615})", "\"time\""},
    {R"({"tx":"aa"})", "\"tx\""},
    {R"({"tx":["aa",1]})", "\"tx\""},
    {R"({"nextblockhash":true})", "\"nextblockhash\""},
};

// 4294967296 is one above the largest 32-bit unsigned index. Faults inside an input or output are
// reported under the list that holds them, "vin" or "vout".
const BadCase kBadTxs[] = {
    {R"(7)", "not an object"},
    {R"({"hex":1})", "\"hex\""},
    {R"({"time":1.5})", "\"time\""},
    {R"({"vin":{}})", "\"vin\""},
    {R"({"vin":[{"txid":"aa","vout":4294967296}]})", "\"vin\""},
    {R"({"vin":[{"txid":"aa","vout":-1}]})", "\"vin\""},
    {R"({"vin":[{"txid":7,"vout":0}]})", "\"vin\""},
    {R"({"vin":[5]})", "\"vin\""},
    {R"({"vout":[{"value":"0.5"}]})", "\"vout\""},
    {R"({"vout":[{"value":1,"scriptPubKey":[]}]})", "\"vout\""},
    {R"({"vout":[{"value":1,"scriptPubKey":{"addresses":"A"}}]})", "\"vout\""},
    {R"({"vout":[{"value":1,"scriptPubKey":{"address":["A"]}}]})", "\"vout\""},
};

TEST(NodeAnswers, AnswersOfTheWrongShapeFailWithTheMember) {
    for (const BadCase& c : kBadBlocks) {
        BlockAnswer b;
        const Error e = block(c.json, b);
        // The kind alone proves little, since decodeText gives BadReply for unparsable JSON as
        // well; the two text checks show that the decoder itself refused.
        EXPECT_EQ(e.kind, ErrorKind::BadReply) << c.json;
        EXPECT_NE(e.text.find(c.member), std::string::npos) << c.json << " gave " << e.text;
        EXPECT_NE(e.text.find("block answer"), std::string::npos) << e.text;
    }
    for (const BadCase& c : kBadTxs) {
        TxAnswer t;
        const Error e = tx(c.json, t);
        EXPECT_EQ(e.kind, ErrorKind::BadReply) << c.json;
        EXPECT_NE(e.text.find(c.member), std::string::npos) << c.json << " gave " << e.text;
        EXPECT_NE(e.text.find("transaction answer"), std::string::npos) << e.text;
    }
}

TEST(NodeAnswers, LargestValuesOfEachTypeFit) {
    BlockAnswer b;
    // The counterpart of the refused numbers: the largest unsigned 64-bit count and the smallest
    // signed 32-bit and 64-bit values must come through without wrapping.
    ASSERT_TRUE(block(R"({"confirmations":18446744073709551615,"size":-2147483648,"height":-9223372036854775808})", b)
                    .ok());
    EXPECT_EQ(b.confirmations, 18446744073709551615u);
    // Written as a subtraction because 2147483648 does not fit an int, and negating it would give
    // a wider type.
    EXPECT_EQ(b.size, -2147483647 - 1);
    EXPECT_EQ(b.height, INT64_MIN);
    TxAnswer t;
    ASSERT_TRUE(tx(R"({"vin":[{"txid":"aa","vout":4294967295}],"vout":[{"value":6.60298320}]})", t).ok());
    EXPECT_EQ(t.vin[0].vout, 4294967295u);
    // Exact comparison is sound here: the compiler and simdjson both round the same decimal to the
    // nearest double.
    EXPECT_EQ(t.vout[0].value, 6.60298320);
}

// The recorded answers of a real node, kept with the tests.
std::filesystem::path nodeSamples() {
    return std::filesystem::path(__FILE__).parent_path() / ".." / "fixtures" / "node-0.16.3";
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NodeAnswers, DecodesEveryRecordedAnswer) {
    const auto dir = nodeSamples();
    // Checked first because directory_iterator throws on a missing directory, and this message
    // says where the recordings were expected.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no recorded answers at " << dir;
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool isBlock = name.starts_with("getblock_") && name.ends_with("_verbose.json");
        const bool isTx = name.starts_with("getrawtransaction_") && name.ends_with(".json") &&
                          !name.ends_with(".request.json") && name.find("notfound") == std::string::npos &&
                          name.find("genesis") == std::string::npos;
        if (!isBlock && !isTx) continue;
        simdjson::dom::parser parser;
        simdjson::dom::element root, result;
        ASSERT_FALSE(parser.parse(simdjson::padded_string(readFile(entry.path()))).get(root)) << name;
        ASSERT_FALSE(root["result"].get(result)) << name;
        if (isBlock) {
            BlockAnswer b;
            // Under kAsGiven a missing member is no error, so ok() alone would accept an empty
            // object; the size and emptiness checks below close that gap.
            const Error e = decodeBlock(result, kAsGiven, b);
            EXPECT_TRUE(e.ok()) << name << ": " << e.text;
            // A hash is 32 bytes, written as 64 hexadecimal digits.
            EXPECT_EQ(b.hash.size(), 64u) << name;
            EXPECT_FALSE(b.tx.empty()) << name;
        } else {
            TxAnswer t;
            const Error e = decodeTx(result, kAsGiven, t);
            EXPECT_TRUE(e.ok()) << name << ": " << e.text;
            EXPECT_EQ(t.txid.size(), 64u) << name;
            EXPECT_FALSE(t.vout.empty()) << name;
        }
        ++decoded;
    }
    // At least five files must match the name filters, or the loop could pass having decoded
    // nothing.
    EXPECT_GT(decoded, 4);
}

}  // namespace
