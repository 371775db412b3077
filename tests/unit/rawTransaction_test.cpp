// Transactions read from their serialization, checked against the node's own
// verbose answers for the same transactions (versions 0.16.3 and 31.0,
// recorded in tests/fixtures), and the digests and address texts beneath.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/decodedTransaction.hpp"
#include "memoryStore.hpp"
#include "txformat/addressEncoding.hpp"
#include "txformat/digest.hpp"
#include "txformat/outputScript.hpp"
#include "txformat/rawTransaction.hpp"

using namespace chainflow;

namespace {

// A file that cannot be opened gives an empty string, which the callers notice when the JSON parse
// fails. Binary mode keeps the line ends of recorded HTTP heads as they are.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The JSON body of a recorded answer: a .json file whole, an .http file after its head.
std::string answerBody(const std::string& name) {
    const std::string text = readFile(std::string(CHAINFLOW_FIXTURE_DIR) + "/" + name);
    if (!name.ends_with(".http")) return text;
    const std::size_t head = text.find("\r\n\r\n");
    // The four characters skipped are the blank line that ends the head. Without one the body is
    // empty, and the parse fails instead of reading the head as JSON.
    return head == std::string::npos ? "" : text.substr(head + 4);
}

// Takes two digits at a time, so "6a04" gives the bytes 6a and 04. An odd last digit is left out,
// and empty text gives no bytes, which the empty script case uses.
std::vector<std::uint8_t> bytesOf(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// High half first and in lower case, the same form as the expected digests, so the texts can be
// compared directly.
std::string hexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
    return s;
}

// Copies the text out of the parser's document, so the string stays valid without the parser and
// compares with the models' string fields.
std::string textOf(std::string_view s) { return std::string(s.begin(), s.end()); }

std::vector<std::uint8_t> bytesOfText(std::string_view s) { return {s.begin(), s.end()}; }

// ---- digests and address texts ----

struct DigestCase {
    // The message is plain text, taken byte for byte; both digests are lower-case hex.
    std::string_view message;
    std::string_view sha256;
    std::string_view ripemd160;
};

// The empty message leaves nothing but padding to hash. The 80 digits fill one 64-byte block and
// run 16 bytes into the next, so state has to carry over between blocks.
const DigestCase kDigests[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"message digest", "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
     "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    // 56 bytes: the length no longer fits the first block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e", "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
};

TEST(Digest, KnownVectors) {
    for (const DigestCase& c : kDigests) {
        const std::vector<std::uint8_t> m = bytesOfText(c.message);
        EXPECT_EQ(hexOf(sha256(m)), c.sha256) << c.message;
        EXPECT_EQ(hexOf(ripemd160(m)), c.ripemd160) << c.message;
    }
}

// One public key in both of its written forms: 33 bytes that begin with 02, and 65 bytes that
// begin with 04 and add the second coordinate. An address hashes the bytes as written, so the two
// forms give different addresses for the same key.
const std::string kGeneratorCompressed = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kGeneratorUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// An empty address list is an expectation too: the script must then give no address.
struct ScriptCase {
    std::string script;  // hex
    Network network;
    std::string_view type;
    std::vector<std::string> addresses;
};

// Built on the first call and shared after that. In the scripts, 21 and 41 push 33 and 65 bytes,
// the lengths of the two key forms. The 1 of 2 case thus reads as 51 for one signature, the two
// pushed keys, 52 for two keys, and ae for the multisig check.
const std::vector<ScriptCase>& scriptCases() {
    static const std::vector<ScriptCase> cases = {
        {"76a914751e76e8199196d454941c45d1b3a323f1433bd688ac", Network::Main, "p2pkh", {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"}},
        {"21" + kGeneratorCompressed + "ac", Network::Main, "p2pk", {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"}},
        {"41" + kGeneratorUncompressed + "ac", Network::Main, "p2pk", {"1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm"}},
        // 1 of 2: every key's address, in the script's order.
        {"5121" + kGeneratorCompressed + "41" + kGeneratorUncompressed + "52ae", Network::Main, "multisig",
         {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm"}},
        {"5121" + kGeneratorCompressed + "51ae", Network::Regtest, "multisig", {"mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"}},
        {"0014751e76e8199196d454941c45d1b3a323f1433bd6", Network::Main, "p2wpkh", {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"}},
        {"0014751e76e8199196d454941c45d1b3a323f1433bd6", Network::Test, "p2wpkh", {"tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"}},
        {"00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262", Network::Test, "p2wsh",
         {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7"}},
        {"512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", Network::Main, "p2tr",
         {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0"}},
        // p2sh, base58check of either version byte, and every kind on regtest: against the node's answers below.
        {"6a0461626364", Network::Main, "nulldata", {}},
        {"6a", Network::Main, "nulldata", {}},
        {"6a4c", Network::Main, "nonstandard", {}},  // a push that runs past the end
        {"6aac", Network::Main, "nonstandard", {}},  // not pushes only
        {"", Network::Main, "nonstandard", {}},
        {"0013751e76e8199196d454941c45d1b3a323f1433b", Network::Main, "nonstandard", {}},  // version 0, 19 bytes
        {"5210751e76e8199196d454941c45d1b3a323", Network::Main, "witness_unknown", {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs"}},
        {"51024e73", Network::Regtest, "anchor", {"bcrt1pfeesnyr2tx"}},
        // Keys of the wrong size or first byte make no multisig and no pay-to-pubkey.
        {"21" + std::string("05") + kGeneratorCompressed.substr(2) + "ac", Network::Main, "nonstandard", {}},
        {"5121" + kGeneratorCompressed + "52ae", Network::Main, "nonstandard", {}},  // n says 2, one key
        {"5221" + kGeneratorCompressed + "51ae", Network::Main, "nonstandard", {}},  // m above n
    };
    return cases;
}

TEST(OutputScript, TypesAndAddresses) {
    for (const ScriptCase& c : scriptCases()) {
        const std::vector<std::uint8_t> script = bytesOf(c.script);
        const OutputPayee payee = readOutputScript(script, c.network);
        EXPECT_EQ(scriptTypeName(payee.type), c.type) << c.script;
        EXPECT_EQ(payee.addresses, c.addresses) << c.script;
        // scriptTypeOf works from the script without a network, and must name the same type as the
        // full reading that also makes the addresses.
        EXPECT_EQ(scriptTypeOf(script), payee.type) << c.script;
    }
}

TEST(AddressEncoding, NetworksByGenesis) {
    EXPECT_EQ(networkOfGenesis("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"), Network::Main);
    // Written in capitals, unlike the others, so the lookup has to ignore the case of the hash.
    EXPECT_EQ(networkOfGenesis("0F9188F13CB7B2C71F2A335E3A4FC328BF5BEB436012AFCA590B1A11466E2206"), Network::Regtest);
    EXPECT_EQ(networkOfGenesis("00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043"), Network::Testnet4);
    EXPECT_EQ(networkOfGenesis("00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6"), Network::Signet);
    EXPECT_EQ(networkOfGenesis("000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943"), Network::Test);
    // An unknown genesis gives no network rather than a default one, since a wrong network would
    // turn out valid-looking addresses of another chain.
    EXPECT_EQ(networkOfGenesis(std::string(64, '0')), std::nullopt);
    EXPECT_EQ(networkOfGenesis(""), std::nullopt);
    // Leading zero bytes are leading ones.
    EXPECT_EQ(base58Check(0x00, std::vector<std::uint8_t>(20, 0)), "1111111111111111111114oLvT2");
}

// ---- the recorded transactions ----

std::string_view ourType(std::string_view nodeType) {
    // Maps the node's type names to the names used here; several are the same in both.
    static const std::map<std::string_view, std::string_view> names = {
        {"pubkey", "p2pk"},           {"pubkeyhash", "p2pkh"},          {"scripthash", "p2sh"},
        {"multisig", "multisig"},     {"witness_v0_keyhash", "p2wpkh"}, {"witness_v0_scripthash", "p2wsh"},
        {"witness_v1_taproot", "p2tr"}, {"nulldata", "nulldata"},      {"nonstandard", "nonstandard"},
        {"witness_unknown", "witness_unknown"}, {"anchor", "anchor"}};
    const auto it = names.find(nodeType);
    // No type in the table is called "?", so a node type missing from it makes the comparison fail
    // instead of passing unnoticed.
    return it == names.end() ? "?" : it->second;
}

// Rounds to the nearest whole unit, as the product may land slightly under it and a plain cast
// would then lose one. 0.5 coins are 50000000 units.
std::int64_t unitsOf(double coinsValue) { return std::llround(coinsValue * 1e8); }

// Every field of `decoded` against the node's verbose answer `node` of the same transaction.
void expectSameAsNode(const DecodedTxModel& decoded, simdjson::dom::element node, const std::string& where) {
    const std::string txid = textOf(node["txid"].get_string().value());
    // Adds the file and the txid to each failure below, as many transactions go through the same
    // checks.
    SCOPED_TRACE(where + " " + txid);
    EXPECT_EQ(decoded.Version, node["version"].get_int64().value());
    EXPECT_EQ(decoded.Locktime, node["locktime"].get_int64().value());
    EXPECT_EQ(decoded.Size, node["size"].get_int64().value());
    EXPECT_EQ(decoded.Vsize, node["vsize"].get_int64().value());
    std::int64_t weight = 0;
    // An answer may lack the weight. The two sizes are then checked against each other: vsize is a
    // quarter of the weight rounded up, so a weight of 561 gives (561 + 3) / 4 = 141.
    if (node["weight"].get_int64().get(weight) == simdjson::SUCCESS) EXPECT_EQ(decoded.Weight, weight);
    else EXPECT_EQ(decoded.Vsize, (decoded.Weight + 3) / 4);

    simdjson::dom::array vin = node["vin"].get_array().value();
    // Fatal, because the loop indexes our inputs by the node's count. It ends this helper but not
    // the calling test, which goes on to the next transaction.
    ASSERT_EQ(decoded.Inputs.size(), vin.size());
    std::size_t i = 0;
    for (simdjson::dom::element in : vin) {
        const DecodedInputModel& ours = decoded.Inputs[i++];
        std::string_view coinbase;
        // A coinbase input spends no earlier output: the node gives its script in place of a txid
        // and an output number, and our model must leave those two unset.
        if (in["coinbase"].get_string().get(coinbase) == simdjson::SUCCESS) {
            EXPECT_EQ(ours.Coinbase, textOf(coinbase));
            EXPECT_FALSE(ours.Txid);
            EXPECT_FALSE(ours.Vout);
        } else {
            EXPECT_EQ(ours.Txid, textOf(in["txid"].get_string().value()));
            EXPECT_EQ(ours.Vout, in["vout"].get_int64().value());
            EXPECT_FALSE(ours.Coinbase);
        }
    }
    simdjson::dom::array vout = node["vout"].get_array().value();
    ASSERT_EQ(decoded.Outputs.size(), vout.size());
    i = 0;
    for (simdjson::dom::element out : vout) {
        const DecodedOutputModel& ours = decoded.Outputs[i++];
        EXPECT_EQ(ours.N, out["n"].get_int64().value());
        // Compared without tolerance: our value must be the very double that the node's decimal
        // text parses to.
        EXPECT_EQ(ours.Value, out["value"].get_double().value());
        simdjson::dom::element spk = out["scriptPubKey"].value();
        const std::string_view type = spk["type"].get_string().value();
        EXPECT_EQ(ours.Type, ourType(type)) << "output " << ours.N;
        // The network is known here, so the list must be present even if it is empty. An absent
        // list means that the network is unknown.
        ASSERT_TRUE(ours.Addresses) << "output " << ours.N;
        std::vector<std::string> nodeAddresses;
        simdjson::dom::array list;
        std::string_view one;
        // The answers come in two forms, with a list under "addresses" or a single text under
        // "address". If neither is there and the script is not one of bare keys, the node's list
        // stays empty and ours must be empty as well.
        if (spk["addresses"].get_array().get(list) == simdjson::SUCCESS) {
            for (simdjson::dom::element a : list) nodeAddresses.push_back(textOf(a.get_string().value()));
        } else if (spk["address"].get_string().get(one) == simdjson::SUCCESS) {
            nodeAddresses.push_back(textOf(one));
        } else if (type == "pubkey" || type == "multisig") {
            // A current node names no address for keys; ours are the keys' own.
            EXPECT_FALSE(ours.Addresses->empty()) << "output " << ours.N;
            // There is nothing from the node to compare with, so it is enough that ours names
            // something.
            continue;
        }
        EXPECT_EQ(*ours.Addresses, nodeAddresses) << "output " << ours.N;
    }
}

struct Recorded {
    std::string file;
    std::string pointer;  // where the transactions are: "" for a getrawtransaction answer, "tx" for a block
};

// The first six files hold one transaction each, the last a whole block of them. The answers come
// from two node versions and so cover both forms of the address fields.
const Recorded kRecorded[] = {
    {"node-0.16.3/getrawtransaction_6in2out.json", ""},
    {"node-0.16.3/getrawtransaction_raw4in4out.json", ""},
    {"node-0.16.3/getrawtransaction_sendmany6.json", ""},
    {"node-0.16.3/getrawtransaction_coinbase_h102.json", ""},
    {"current-node/05_getrawtransaction_segwit_taproot.http", ""},
    {"current-node/05b_getrawtransaction_taproot_input.http", ""},
    {"current-node/10_getblock_height107_verbosity2.http", "tx"},
};

TEST(RawTransaction, EveryRecordedTransactionAsTheNodeReadsIt) {
    std::size_t checked = 0;
    for (const Recorded& r : kRecorded) {
        // The elements point into this parser's document, so it has to live until the transactions
        // of this file have been checked.
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        ASSERT_EQ(parser.parse(simdjson::padded_string(answerBody(r.file))).get(root), simdjson::SUCCESS) << r.file;
        simdjson::dom::element result = root["result"].value();
        std::vector<simdjson::dom::element> txs;
        if (r.pointer.empty()) txs.push_back(result);
        else {
            const simdjson::dom::array list1 = result[r.pointer].get_array().value();
            for (simdjson::dom::element tx : list1) txs.push_back(tx);
        }
        for (simdjson::dom::element tx : txs) {
            // The hex comes from the same answer as the fields, so the node's own reading of these
            // bytes is the expected result.
            const std::string_view hex = tx["hex"].get_string().value();
            const Result<RawTransaction> parsed = parseRawTransaction(hex);
            ASSERT_TRUE(parsed.ok()) << r.file << ": " << parsed.error.text;
            expectSameAsNode(decodedModel(parsed.value, Network::Regtest), tx, r.file);
            ++checked;
        }
    }
    // Six single answers and the block's 14 transactions. Without the count, a block that gave an
    // empty list would pass with nothing compared.
    EXPECT_EQ(checked, 6u + 14u);
}

// The type follows from the script alone, so it is still named without a network; the address list
// is absent, not empty.
TEST(RawTransaction, AnUnknownNetworkNamesNoAddresses) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(answerBody("node-0.16.3/getrawtransaction_raw4in4out.json"))).get(root),
              simdjson::SUCCESS);
    const Result<RawTransaction> parsed = parseRawTransaction(root["result"]["hex"].get_string().value());
    ASSERT_TRUE(parsed.ok());
    const DecodedTxModel decoded = decodedModel(parsed.value, std::nullopt);
    // Fatal, as outputs 0 and 1 are read by index below.
    ASSERT_EQ(decoded.Outputs.size(), 4u);
    for (const DecodedOutputModel& out : decoded.Outputs) EXPECT_FALSE(out.Addresses);
    EXPECT_EQ(decoded.Outputs[0].Type, "p2wpkh");
    EXPECT_EQ(decoded.Outputs[1].Type, "p2sh");
}

// ---- bad input ----

TEST(RawTransaction, RefusesWhatIsNotOneTransaction) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(answerBody("node-0.16.3/getrawtransaction_6in2out.json"))).get(root),
              simdjson::SUCCESS);
    const std::string hex = textOf(root["result"]["hex"].get_string().value());
    // The unchanged text must parse first, so that the refusals below come from what was done to
    // it.
    ASSERT_TRUE(parseRawTransaction(hex).ok());
    // Cut anywhere, the rest is no transaction.
    for (std::size_t cut = 0; cut < hex.size(); cut += 2) EXPECT_FALSE(parseRawTransaction(hex.substr(0, cut)).ok()) << cut;
    // In "fdffff" the fd announces a two-byte count, here 65535 inputs with a single byte left.
    // "fd0100" spells a count of 1 in three bytes where the one byte 01 would do. The last text
    // goes past the limit by a whole byte, two digits.
    const std::vector<std::string> refused = {
        hex + "00",                       // a byte after the end
        hex.substr(1),                    // an odd number of digits
        "zz" + hex.substr(2),             // not hex
        hex.substr(0, 8) + "0002" + hex.substr(12),  // segwit flag 2
        "01000000" "fdffff" "00",         // a count larger than the bytes left
        "01000000" "fd0100" "00",         // a count written longer than it must be
        "01000000" "ff0000000000000001",  // a count beyond every limit
        std::string(kMaxRawTransactionHex + 2, '0'),
    };
    for (const std::string& text : refused) {
        const Result<RawTransaction> parsed = parseRawTransaction(text);
        // The message shows just the first 40 digits, since the last text is longer than the
        // parser's whole limit.
        EXPECT_FALSE(parsed.ok()) << text.substr(0, 40);
        EXPECT_EQ(parsed.error.kind, ErrorKind::BadInput);
    }
    // The segwit form with every witness empty is refused as a node refuses it.
    EXPECT_FALSE(parseRawTransaction("01000000" "0001" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "00" "00" "00000000").ok());
    // No inputs and no outputs: the legacy form of an empty transaction.
    const Result<RawTransaction> empty = parseRawTransaction("01000000" "00" "00" "00000000");
    // Four bytes of version, one for each of the two zero counts and four of locktime make the 10
    // bytes expected below.
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value.inputs.empty());
    EXPECT_EQ(empty.value.size, 10);
}

// ---- the fee, from the spent transactions in the store ----

TxModel txRecord(std::string txid, std::string hex) {
    // Only the id and the hex are set; the other fields keep their defaults.
    TxModel record;
    record.Txid = std::move(txid);
    record.Hex = std::move(hex);
    return record;
}

// Writes the shortest form, since the parser refuses a longer one. Below fd the count is its own
// byte; above, fd and two bytes follow, low byte first, so 300 (012c) becomes fd2c01. Two bytes
// reach up to 65535, and higher bits would be lost.
void appendCompact(std::string& hex, std::uint64_t n) {
    if (n < 0xfd) hex += hexOf(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)});
    else hex += "fd" + hexOf(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
}

// A legacy transaction with one made-up input and outputs of `values`, each
// with an empty script.
std::string spentTxHex(const std::vector<std::int64_t>& values) {
    // Version 1, one input that spends output 0 of the id made of e's, an empty script and the
    // highest sequence number.
    std::string hex = "01000000" "01" + std::string(64, 'e') + "00000000" "00" "ffffffff";
    appendCompact(hex, values.size());
    for (std::int64_t v : values) {
        std::vector<std::uint8_t> le(8);
        // Eight bytes, lowest first: 5 becomes 0500000000000000. The "00" added after them is the
        // length of the empty script.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
        hex += hexOf(le) + "00";
    }
    return hex + "00000000";
}

TEST(DecodedTransaction, FeeIsTheSpentOutputsMinusTheOutputs) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // This recording of the block is used because its inputs carry a "prevout" with the value they
    // spend, from which the spent transactions can be built.
    ASSERT_EQ(parser.parse(simdjson::padded_string(answerBody("current-node/10_getblock_height107_verbosity3.http"))).get(root),
              simdjson::SUCCESS);
    std::size_t checked = 0;
    const simdjson::dom::array list2 = root["result"]["tx"].get_array().value();
    for (simdjson::dom::element tx : list2) {
        const std::string txid = textOf(tx["txid"].get_string().value());
        // The spent transactions, made up to hold the recorded values at the spent places.
        std::map<std::string, std::vector<std::int64_t>> spent;
        std::int64_t in = 0, out = 0;
        bool coinbase = false;
        const simdjson::dom::array list3 = tx["vin"].get_array().value();
        for (simdjson::dom::element input : list3) {
            if (input["coinbase"].error() == simdjson::SUCCESS) {
                // A coinbase has no spent output to take a value from, so it must decode without a
                // fee.
                coinbase = true;
                continue;
            }
            const std::string from = textOf(input["txid"].get_string().value());
            const auto n = static_cast<std::size_t>(input["vout"].get_int64().value());
            const std::int64_t value = unitsOf(input["prevout"]["value"].get_double().value());
            std::vector<std::int64_t>& values = spent[from];
            // Grows the list but does not shrink it, as one transaction may be spent at several
            // places in no set order. If output 2 comes first, the list gets three places with
            // zeros at 0 and 1, and a later input for output 0 fills its own.
            if (values.size() <= n) values.resize(n + 1, 0);
            values[n] = value;
            in += value;
        }
        const simdjson::dom::array list4 = tx["vout"].get_array().value();
        for (simdjson::dom::element output : list4) out += unitsOf(output["value"].get_double().value());

        // A fresh store for each transaction, so a spent transaction saved for an earlier one
        // cannot help out here.
        ChainStore store(std::make_unique<MemoryStore>());
        TxModel record;
        record.Txid = txid;
        record.Hex = textOf(tx["hex"].get_string().value());
        store.saveTx(record);
        // Saved under the recorded ids, although the made-up hex would not hash to them; the fee
        // thus depends on the stored id and not on a fresh hash.
        for (const auto& [id, values] : spent) store.saveTx(txRecord(id, spentTxHex(values)));

        const std::optional<DecodedTxModel> decoded = decodeStoredTx(store, {record}, Network::Regtest);
        ASSERT_TRUE(decoded) << txid;
        if (coinbase) {
            EXPECT_FALSE(decoded->Fee) << txid;
            continue;
        }
        ASSERT_TRUE(decoded->Fee) << txid;
        // Checked twice, against the sum of the recorded values and against the node's own fee,
        // both in whole units so that double rounding plays no part.
        EXPECT_EQ(unitsOf(*decoded->Fee), in - out) << txid;
        EXPECT_EQ(unitsOf(*decoded->Fee), unitsOf(tx["fee"].get_double().value())) << txid;
        ++checked;

        // One spent transaction missing, or its output beyond its end: no fee.
        ChainStore without(std::make_unique<MemoryStore>());
        without.saveTx(record);
        // Starts at the second spent transaction; a transaction that is no coinbase has an input,
        // so the map is not empty and there is a first one to step over.
        for (auto it = std::next(spent.begin()); it != spent.end(); ++it)
            without.saveTx(txRecord(it->first, spentTxHex(it->second)));
        // The first spent transaction is stored but has no outputs, so the output number that is
        // spent lies beyond its end.
        without.saveTx(txRecord(spent.begin()->first, spentTxHex({})));
        const std::optional<DecodedTxModel> short_ = decodeStoredTx(without, {record}, Network::Regtest);
        ASSERT_TRUE(short_);
        // The rest still decodes, but a sum over the inputs that were found would give a wrong
        // fee, so none is given.
        EXPECT_FALSE(short_->Fee) << txid;
    }
    // Of the block's 14 transactions, the coinbase leaves the loop early.
    EXPECT_EQ(checked, 13u);
}

TEST(DecodedTransaction, NoRecordWithReadableHexDecodesToNothing) {
    ChainStore store(std::make_unique<MemoryStore>());
    EXPECT_FALSE(decodeStoredTx(store, {}, Network::Regtest));
    // Records exist, but one has empty hex and the other breaks off inside the version, so neither
    // can be read.
    EXPECT_FALSE(decodeStoredTx(store, {txRecord("a", ""), txRecord("a", "0100")}, Network::Regtest));
    // The first record that reads counts.
    const std::optional<DecodedTxModel> second =
        decodeStoredTx(store, {txRecord("a", "zz"), txRecord("a", spentTxHex({5}))}, Network::Regtest);
    ASSERT_TRUE(second);
    // The output can come only from the second record, as "zz" is not hex and the first is passed
    // over.
    EXPECT_EQ(second->Outputs.size(), 1u);
    EXPECT_FALSE(second->Fee);  // its one input's transaction is not stored
}

}  // namespace
