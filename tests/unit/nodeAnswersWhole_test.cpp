// The answers the walk takes: what a record is made of must be there.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "chain/nodeAnswers.hpp"

using namespace chainflow;

namespace {

// Takes the decoder as a parameter so that blocks and transactions share the parsing. The decoder
// runs before the return because the element is valid just as long as the local parser.
template <class Answer, class Decode>
Error decodeText(std::string_view json, Answer& out, Decode decode) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(json)).get(root)) return Error::make(ErrorKind::BadReply, "bad JSON");
    return decode(root, out);
}

// Fixes the rules to kStandardRules, which leaves the two-argument form that decodeText calls.
Error decodeWholeBlock(simdjson::dom::element result, BlockAnswer& out) { return decodeBlock(result, kStandardRules, out); }
Error decodeWholeTx(simdjson::dom::element result, TxAnswer& out) { return decodeTx(result, kStandardRules, out); }

// The message is matched as a prefix, so text that follows it in the error is not checked.
struct WholeCase {
    std::string_view json;
    std::string_view message;  // "" when the answer is taken
};

// Null counts as missing for a required member, as the "height" case shows, and is accepted for
// "time", which is not required. Missing members are gathered into one message in the order hash,
// height, tx, whatever the order in the JSON. Empty texts and lists count as present.
const WholeCase kBlocks[] = {
    {R"({"hash":"0f","height":0,"tx":["aa"]})", ""},
    {R"({"hash":"","height":-1,"tx":[],"time":null})", ""},  // there, if empty: the walk's rules take it from here
    {R"({"height":0,"tx":["aa"]})", R"(cannot read the block answer: it has no "hash")"},
    {R"({"hash":"0f","tx":["aa"],"time":1})", R"(cannot read the block answer: it has no "height")"},
    {R"({"hash":"0f","height":null,"tx":["aa"]})", R"(cannot read the block answer: it has no "height")"},
    {R"({"hash":"0f","height":3})", R"(cannot read the block answer: it has no "tx")"},
    {R"({"hash":"0f","confirmations":2,"size":285})", R"(cannot read the block answer: it has no "height", "tx")"},
    {R"({})", R"(cannot read the block answer: it has no "hash", "height", "tx")"},
    {R"({"hash":7})", R"(cannot read the block answer: "hash" is not a text)"},  // a wrong type is named first
    {R"([])", "cannot read the block answer: the result is not an object"},
};

// The same rules for transactions, where "txid", "vin" and "vout" are required. {"vin":5} lacks
// two of them as well, yet the wrong type is what gets reported.
const WholeCase kTxs[] = {
    {R"({"txid":"aa","vin":[],"vout":[]})", ""},
    {R"({"vin":[],"vout":[]})", R"(cannot read the transaction answer: it has no "txid")"},
    {R"({"txid":"aa","vout":[{"value":1}]})", R"(cannot read the transaction answer: it has no "vin")"},
    {R"({"txid":"aa","vin":[],"vout":null})", R"(cannot read the transaction answer: it has no "vout")"},
    {R"({"hex":"0100","time":5})", R"(cannot read the transaction answer: it has no "txid", "vin", "vout")"},
    {R"({"vin":5})", "cannot read the transaction answer: \"vin\" is not a list"},
};

TEST(NodeAnswersWhole, AnswersLackingARecordsMembersFail) {
    for (const WholeCase& c : kBlocks) {
        BlockAnswer b;
        const Error e = decodeText(c.json, b, decodeWholeBlock);
        // This must be tested before the prefix check: every text starts with "", so an accepted
        // case would otherwise pass even with an error.
        if (c.message.empty()) {
            EXPECT_TRUE(e.ok()) << c.json << ": " << e.text;
            continue;
        }
        EXPECT_EQ(e.kind, ErrorKind::BadReply) << c.json;
        EXPECT_TRUE(e.text.starts_with(c.message)) << c.json << " gave " << e.text;
    }
    for (const WholeCase& c : kTxs) {
        TxAnswer t;
        const Error e = decodeText(c.json, t, decodeWholeTx);
        if (c.message.empty()) {
            EXPECT_TRUE(e.ok()) << c.json << ": " << e.text;
            continue;
        }
        EXPECT_EQ(e.kind, ErrorKind::BadReply) << c.json;
        EXPECT_TRUE(e.text.starts_with(c.message)) << c.json << " gave " << e.text;
    }
}

// Built from the path the compiler was given for this source. If that path is relative, the tests
// find the fixtures only when run from the directory it is relative to.
std::filesystem::path fixtures() { return std::filesystem::path(__FILE__).parent_path() / ".." / "fixtures"; }

// A file that cannot be opened gives an empty text rather than an error; the parse that follows
// then fails and the assertion names the file.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every real answer kept with the tests: the recorded replies of a node, and
// the real block and transactions pasted into block-102.json.
TEST(NodeAnswersWhole, EveryRecordedRealAnswerIsWhole) {
    int blocks = 0, txs = 0;
    // The iterator throws when the directory is missing, which GoogleTest reports as a failure.
    // Its order is unspecified, so nothing below depends on which file comes first.
    for (const auto& entry : std::filesystem::directory_iterator(fixtures() / "node-0.16.3")) {
        const std::string name = entry.path().filename().string();
        const bool isBlock = name.starts_with("getblock_") && name.ends_with("_verbose.json");
        // A ".request.json" name also ends in ".json" and has to be excluded by itself. Names with
        // "notfound" or "genesis" are passed over too.
        const bool isTx = name.starts_with("getrawtransaction_") && name.ends_with(".json") &&
                          !name.ends_with(".request.json") && name.find("notfound") == std::string::npos &&
                          name.find("genesis") == std::string::npos;
        if (!isBlock && !isTx) continue;
        simdjson::dom::parser parser;
        simdjson::dom::element root, result;
        // simdjson's success code is zero, so ASSERT_FALSE here means that the call succeeded.
        ASSERT_FALSE(parser.parse(simdjson::padded_string(readFile(entry.path()))).get(root)) << name;
        // The recordings hold the whole reply, with the answer under "result"; the entries of
        // block-102.json are the answers themselves and are decoded directly.
        ASSERT_FALSE(root["result"].get(result)) << name;
        if (isBlock) {
            BlockAnswer b;
            const Error e = decodeWholeBlock(result, b);
            EXPECT_TRUE(e.ok()) << name << ": " << e.text;
            ++blocks;
        } else {
            TxAnswer t;
            const Error e = decodeWholeTx(result, t);
            EXPECT_TRUE(e.ok()) << name << ": " << e.text;
            ++txs;
        }
    }
    simdjson::dom::parser parser;
    simdjson::dom::element pasted;
    ASSERT_FALSE(parser.parse(simdjson::padded_string(readFile(fixtures() / "block-102.json"))).get(pasted));
    // A missing or mistyped list makes simdjson throw here, so it cannot pass as an empty one.
    for (simdjson::dom::element block : pasted["blocks"].get_array()) {
        BlockAnswer b;
        const Error e = decodeWholeBlock(block, b);
        EXPECT_TRUE(e.ok()) << e.text;
        EXPECT_EQ(b.height, 102);
        ++blocks;
    }
    for (simdjson::dom::element tx : pasted["transactions"].get_array()) {
        TxAnswer t;
        const Error e = decodeWholeTx(tx, t);
        EXPECT_TRUE(e.ok()) << e.text;
        ++txs;
    }
    // Without these floors the test would pass if renamed files stopped matching the filters. The
    // pasted entries count too, and further recordings can be added without touching the numbers.
    EXPECT_GE(blocks, 3);
    EXPECT_GE(txs, 6);
}

}  // namespace
