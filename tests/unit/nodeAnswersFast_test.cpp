// The fast walk's answers: blocks of any verbosity under fastBlockRules().
#include "chain/nodeAnswers.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <simdjson.h>

using namespace chainflow;

namespace {

// Parses and decodes in one call because the element refers to data held by the local parser,
// which must live until decodeBlockAnswer has returned. A literal that does not parse gives the
// text "bad JSON", which holds no member name, so a typo in a case below cannot pass for the
// expected refusal.
Error decodeWith(std::string_view json, const AnswerRules& rules, FastBlock& out) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(json)).get(root)) return Error::make(ErrorKind::BadReply, "bad JSON");
    return decodeBlockAnswer(root, rules, out);
}

// Verbosity 3 has the decoder read each input's "prevout" too; tests that need other rules call
// decodeWith.
Error decode(std::string_view json, FastBlock& out) { return decodeWith(json, fastBlockRules(3), out); }

TEST(FastAnswers, ABlockWithItsTransactionsAndSpentOutputs) {
    FastBlock b;
    const Error e = decode(R"({"hash":"bb","confirmations":3,"size":300,"height":107,"time":1700000000,
        "previousblockhash":"aa","nextblockhash":"cc","tx":[
          {"txid":"c0","hash":"c0","hex":"00","vin":[{"coinbase":"01"}],
           "vout":[{"value":50.0,"scriptPubKey":{"address":"m1"}}]},
          {"txid":"t1","hash":"w1","hex":"0102","fee":0.001,"vin":[
             {"txid":"p0","vout":1,"prevout":{"generated":false,"height":5,"value":0.5,
                                              "scriptPubKey":{"address":"m2","type":"pubkeyhash"}}},
             {"txid":"p1","vout":0}],
           "vout":[{"value":0.3,"scriptPubKey":{"addresses":["m3","m4"]}},
                   {"value":0,"scriptPubKey":{"type":"nulldata"}}]}]})",
                           b);
    ASSERT_TRUE(e.ok()) << e.text;
    EXPECT_EQ(b.block.hash, "bb");
    EXPECT_EQ(b.confirmations, 3);
    // The count is kept twice, signed beside the block and unsigned inside it. They agree here;
    // the next test shows them part at -1.
    EXPECT_EQ(b.block.confirmations, 3u);
    EXPECT_EQ(b.block.height, 107);
    EXPECT_EQ(b.block.nextblockhash, "cc");
    EXPECT_TRUE(b.withTransactions);
    // The ids are collected from each transaction object's "txid", so this list reads the same as
    // for a block that sends ids alone.
    EXPECT_EQ(b.block.tx, (std::vector<std::string>{"c0", "t1"}));
    ASSERT_EQ(b.txs.size(), 2u);
    const FastTx& t = b.txs[1];
    EXPECT_FALSE(t.timeGiven);
    // "hash" and "txid" differ on purpose (w1 against t1), so mixing up the two members would
    // show.
    EXPECT_EQ(t.tx.hash, "w1");
    ASSERT_EQ(t.tx.vin.size(), 2u);
    EXPECT_EQ(t.tx.vin[0].txid, "p0");
    EXPECT_EQ(t.tx.vin[0].vout, 1u);
    // prevout runs parallel to vin: entry i belongs to input i. The second input has no "prevout"
    // member and still takes a slot, an empty one, which keeps the indexes aligned.
    ASSERT_TRUE(t.prevout[0].has_value());
    EXPECT_EQ(t.prevout[0]->value, 0.5);
    EXPECT_EQ(t.prevout[0]->addresses, (std::vector<std::string>{"m2"}));
    EXPECT_FALSE(t.prevout[1].has_value());
    EXPECT_EQ(t.tx.vout[0].addresses, (std::vector<std::string>{"m3", "m4"}));
    EXPECT_TRUE(t.tx.vout[1].addresses.empty());
}

// A count of -1 marks a block off the main chain. The signed field keeps it, while the unsigned
// one, which cannot hold it, reads 0. A "tx" list of texts fills the ids and leaves
// withTransactions false.
TEST(FastAnswers, ABlockOffTheMainChainAndABlockOfIds) {
    FastBlock stale;
    ASSERT_TRUE(decode(R"({"hash":"bb","confirmations":-1,"height":4,"tx":["c0","t1"]})", stale).ok());
    EXPECT_EQ(stale.confirmations, -1);
    EXPECT_EQ(stale.block.confirmations, 0u);
    EXPECT_FALSE(stale.withTransactions);
    EXPECT_EQ(stale.block.tx, (std::vector<std::string>{"c0", "t1"}));
}

TEST(FastAnswers, AnswersOfTheWrongShapeFailWithTheMember) {
    struct Case {
        const char* json;
        const char* member;
    } const cases[] = {
        {R"({"hash":1})", "\"hash\""},
        {R"({"confirmations":-2})", "\"confirmations\""},
        {R"({"height":"7"})", "\"height\""},
        {R"({"tx":"c0"})", "\"tx\""},
        {R"({"tx":["c0",{"txid":"t1"}]})", "\"tx\""},
        {R"({"tx":[{"txid":"t1","vin":[{"txid":"p","vout":-1}]}]})", "\"vin\""},
        {R"({"tx":[{"txid":"t1","vin":[{"txid":"p","vout":0,"prevout":{"value":"x"}}]}]})", "\"vin\""},
        {R"({"tx":[{"txid":"t1","vout":[{"value":1,"scriptPubKey":{"address":3}}]}]})", "\"vout\""},
        {R"({"tx":[{"txid":"t1","time":1.5}]})", "\"time\""},
    };
    // The error names the member of the block or transaction that holds the fault, not the
    // innermost one: a bad "vout" index or spent value inside an input is reported as "vin", and a
    // bad address as "vout". Most cases also lack required members, so a wrong type has to be
    // reported ahead of a missing member.
    for (const Case& c : cases) {
        FastBlock b;
        const Error e = decode(c.json, b);
        EXPECT_FALSE(e.ok()) << c.json;
        EXPECT_NE(e.text.find(c.member), std::string::npos) << c.json << ": " << e.text;
    }
    FastBlock b;
    EXPECT_EQ(decode("[1]", b).text, "cannot read the block answer: the result is not an object");
}

// What each rule adds, and what the standard walk's rules refuse.
TEST(FastAnswers, EachRuleOnItsOwn) {
    // One text for two verbosities: the spent output's value is a text, which passes while
    // "prevout" is left unread at 2 and fails once it is read at 3.
    constexpr std::string_view kBlock = R"({"hash":"bb","confirmations":-1,"height":4,"time":1700000000,"tx":[
        {"txid":"c0","vin":[{"coinbase":"01"}],"vout":[]},
        {"txid":"t1","time":5,"vin":[{"txid":"p0","vout":0,"prevout":{"value":"not read below 3"}}],"vout":[]}]})";
    FastBlock v2;
    const Error e = decodeWith(kBlock, fastBlockRules(2), v2);
    ASSERT_TRUE(e.ok()) << e.text;
    EXPECT_EQ(v2.confirmations, -1);
    ASSERT_EQ(v2.txs.size(), 2u);
    EXPECT_EQ(v2.txs[0].tx.time, 1700000000);  // none of its own: the block's
    // The time alone does not tell where it came from; timeGiven stays false when the block's time
    // was filled in.
    EXPECT_FALSE(v2.txs[0].timeGiven);
    EXPECT_EQ(v2.txs[1].tx.time, 5);
    // Even with spent outputs unread there is one slot per input, so indexing prevout by input
    // holds at verbosity 2 as well.
    ASSERT_EQ(v2.txs[1].prevout.size(), 1u);
    EXPECT_FALSE(v2.txs[1].prevout[0].has_value());

    FastBlock v3;
    EXPECT_NE(decodeWith(kBlock, fastBlockRules(3), v3).text.find("\"vin\""), std::string::npos);

    struct Case {
        const char* json;
        const AnswerRules rules;
        const char* message;
    } const cases[] = {
        {R"({"hash":"bb","height":4,"tx":[{"txid":"t1","vin":[]}]})", fastBlockRules(2),
         R"(cannot read the transaction answer: it has no "vout")"},
        {R"({"hash":"bb","height":4,"tx":[{"txid":"t1","vin":[],"vout":[]}]})", kStandardRules,
         R"(cannot read the block answer: "tx" is not a list of texts)"},
        {R"({"hash":"bb","confirmations":-1,"height":4,"tx":[]})", kStandardRules,
         R"(cannot read the block answer: "confirmations" is not an unsigned 64-bit integer)"},
        {R"({"hash":"bb","confirmations":-2,"height":4,"tx":[]})", fastBlockRules(2),
         R"(cannot read the block answer: "confirmations" is not an unsigned 64-bit integer or -1)"},
        {R"({"hash":"bb","tx":[]})", fastBlockRules(1), R"(cannot read the block answer: it has no "height")"},
    };
    // Whole messages are compared, so a change of wording fails here. The two "confirmations"
    // texts differ by rule: the standard rules refuse -1, while the fast rules take it and first
    // refuse at -2.
    for (const Case& c : cases) {
        FastBlock b;
        EXPECT_EQ(decodeWith(c.json, c.rules, b).text, c.message) << c.json;
    }
}

}  // namespace
