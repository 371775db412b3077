#include "fixtureChain.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "jsonCopy.hpp"
#include "jsonWriter.hpp"
#include "serialization.hpp"
#include "sha256.hpp"

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

constexpr std::int64_t kDefaultFirstTime = 1296688602;  // the regtest genesis time
constexpr std::int64_t kDefaultSpacing = 600;
// getblockhash takes 32-bit heights, and the heights after the first must not overflow.
constexpr std::int64_t kMaxFirstHeight = 2147483647;
constexpr std::uint32_t kDefaultSequence = 0xffffffff;
constexpr double kMaxCoins = 21'000'000.0;

// The first failure met; later checks are skipped once one is set.
struct Problems {
    std::string first;
    bool any() const { return !first.empty(); }
    void add(const std::string& where, const std::string& what) {
        if (first.empty()) first = where + ": " + what;
    }
};

std::optional<element> member(object obj, std::string_view key) {
    element e;
    if (obj.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
}

std::optional<std::string_view> asString(element e) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

std::optional<std::int64_t> asInteger(element e) {
    if (e.type() == element_type::INT64) return e.get_int64().value_unsafe();
    if (e.type() == element_type::UINT64) {
        const std::uint64_t u = e.get_uint64().value_unsafe();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> asNumber(element e) {
    if (e.type() != element_type::INT64 && e.type() != element_type::UINT64 && e.type() != element_type::DOUBLE) return std::nullopt;
    return e.get_double().value_unsafe();
}

std::int64_t toUnits(double coins) { return std::llround(coins * 100'000'000.0); }

// Writes the members of `obj` not named in `known`, in the file's order.
void writeExtras(JsonWriter& w, object obj, std::initializer_list<std::string_view> known) {
    for (auto field : obj) {
        if (std::find(known.begin(), known.end(), field.key) != known.end()) continue;
        w.key(field.key);
        writeElement(w, field.value);
    }
}

// Writes member `key` as the file has it, or calls `fill` when it is absent.
template <class Fill>
void writeOr(JsonWriter& w, object obj, std::string_view key, Fill fill) {
    w.key(key);
    if (auto e = member(obj, key)) {
        writeElement(w, *e);
    } else {
        fill();
    }
}

std::string hexString(const std::string& bytes) {
    std::string s = "\"";
    appendHex(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    s += '"';
    return s;
}

// ---- the parts of the file, as read in the first pass --------------------

struct BlockEntry {
    object obj;
    Hash32 hash;
    std::vector<Hash32> txids;
    std::int64_t height = 0;
    std::int64_t time = 0;
};

struct TxEntry {
    object obj;
    std::string where;
    std::int64_t block = -1;  // index into the blocks, -1 when in none
    std::size_t position = 0;
    std::string hex;  // the bytes behind "hex"
};

std::optional<Hash32> readHashText(element e, const std::string& where, Problems& p) {
    const auto s = asString(e);
    if (!s || !isCanonicalHashText(*s)) {
        p.add(where, "must be 64 lowercase hexadecimal digits");
        return std::nullopt;
    }
    return parseHash(*s);
}

std::optional<std::int64_t> integerMember(object obj, std::string_view key, const std::string& where, Problems& p) {
    auto e = member(obj, key);
    if (!e) return std::nullopt;
    auto v = asInteger(*e);
    if (!v) p.add(where + "." + std::string(key), "must be an integer");
    return v;
}

// Reads scriptSig/scriptPubKey-style {"hex": ...} bytes; empty when absent.
std::string scriptBytes(object obj, std::string_view key, const std::string& where, Problems& p) {
    auto script = member(obj, key);
    if (!script) return {};
    object so;
    if (script->get_object().get(so) != simdjson::SUCCESS) {
        p.add(where + "." + std::string(key), "must be an object");
        return {};
    }
    auto hex = member(so, "hex");
    if (!hex) return {};
    auto text = asString(*hex);
    auto bytes = text ? decodeHex(*text) : std::nullopt;
    if (!bytes) {
        p.add(where + "." + std::string(key) + ".hex", "must be a string of hexadecimal digit pairs");
        return {};
    }
    return *bytes;
}

// Checks one transaction and builds its serialization (the written "hex" or a made-up one).
void readTx(TxEntry& tx, Problems& p) {
    const std::string& where = tx.where;
    std::string bytes;
    const std::int64_t version = integerMember(tx.obj, "version", where, p).value_or(2);
    putLE32(bytes, static_cast<std::uint32_t>(version));

    array vin, vout;
    auto vinE = member(tx.obj, "vin");
    auto voutE = member(tx.obj, "vout");
    if (!vinE || vinE->get_array().get(vin) != simdjson::SUCCESS) return p.add(where + ".vin", "must be an array");
    if (!voutE || voutE->get_array().get(vout) != simdjson::SUCCESS) return p.add(where + ".vout", "must be an array");

    putCompactSize(bytes, vin.size());
    std::size_t i = 0;
    for (element in : vin) {
        const std::string at = where + ".vin[" + std::to_string(i++) + "]";
        object io;
        if (in.get_object().get(io) != simdjson::SUCCESS) return p.add(at, "must be an object");
        std::string script;
        if (auto cb = member(io, "coinbase")) {
            auto text = asString(*cb);
            auto decoded = text ? decodeHex(*text) : std::nullopt;
            if (!decoded) return p.add(at + ".coinbase", "must be a string of hexadecimal digit pairs");
            if (member(io, "txid") || member(io, "vout")) return p.add(at, "a coinbase input has no \"txid\" or \"vout\"");
            bytes.append(32, '\0');
            putLE32(bytes, 0xffffffff);
            script = *decoded;
        } else {
            auto txidE = member(io, "txid");
            if (!txidE) return p.add(at, "needs \"txid\" and \"vout\", or \"coinbase\"");
            auto spent = readHashText(*txidE, at + ".txid", p);
            auto n = integerMember(io, "vout", at, p);
            if (!spent) return;
            if (!n || *n < 0 || *n > 0xffffffffLL) return p.add(at + ".vout", "must be an integer from 0 to 4294967295");
            putReversedHash(bytes, *spent);
            putLE32(bytes, static_cast<std::uint32_t>(*n));
            script = scriptBytes(io, "scriptSig", at, p);
        }
        const std::int64_t sequence = integerMember(io, "sequence", at, p).value_or(kDefaultSequence);
        putCompactSize(bytes, script.size());
        bytes += script;
        putLE32(bytes, static_cast<std::uint32_t>(sequence));
    }

    putCompactSize(bytes, vout.size());
    i = 0;
    for (element out : vout) {
        const std::string at = where + ".vout[" + std::to_string(i) + "]";
        object oo;
        if (out.get_object().get(oo) != simdjson::SUCCESS) return p.add(at, "must be an object");
        auto valueE = member(oo, "value");
        auto value = valueE ? asNumber(*valueE) : std::nullopt;
        if (!value || *value < 0 || *value > kMaxCoins) return p.add(at + ".value", "must be a number of coins from 0 to 21000000");
        if (auto n = integerMember(oo, "n", at, p); n && *n != static_cast<std::int64_t>(i)) {
            return p.add(at + ".n", "must be " + std::to_string(i) + ", the output's position");
        }
        auto spkE = member(oo, "scriptPubKey");
        object spk;
        if (!spkE || spkE->get_object().get(spk) != simdjson::SUCCESS) return p.add(at + ".scriptPubKey", "must be an object");
        if (auto addresses = member(spk, "addresses")) {
            array list;
            if (addresses->get_array().get(list) != simdjson::SUCCESS) return p.add(at + ".scriptPubKey.addresses", "must be an array of strings");
            for (element a : list) {
                if (!asString(a)) return p.add(at + ".scriptPubKey.addresses", "must be an array of strings");
            }
        }
        const std::string script = scriptBytes(oo, "scriptPubKey", at, p);
        putLE64(bytes, static_cast<std::uint64_t>(toUnits(*value)));
        putCompactSize(bytes, script.size());
        bytes += script;
        ++i;
    }
    putLE32(bytes, static_cast<std::uint32_t>(integerMember(tx.obj, "locktime", where, p).value_or(0)));

    if (auto hexE = member(tx.obj, "hex")) {
        auto text = asString(*hexE);
        auto decoded = text ? decodeHex(*text) : std::nullopt;
        if (!decoded) return p.add(where + ".hex", "must be a string of hexadecimal digit pairs");
        bytes = *decoded;
    }
    tx.hex = std::move(bytes);
}

bool isCoinbaseInput(element in) {
    object io;
    return in.get_object().get(io) == simdjson::SUCCESS && member(io, "coinbase").has_value();
}

// ---- answers -------------------------------------------------------------

void writeVin(JsonWriter& w, array vin) {
    w.beginArray();
    for (element in : vin) {
        object io = in.get_object().value_unsafe();
        w.beginObject();
        if (member(io, "coinbase")) {
            writeOr(w, io, "coinbase", [] {});
        } else {
            writeOr(w, io, "txid", [] {});
            writeOr(w, io, "vout", [] {});
            writeOr(w, io, "scriptSig", [&] { w.raw("{\"asm\":\"\",\"hex\":\"\"}"); });
            if (member(io, "txinwitness")) writeOr(w, io, "txinwitness", [] {});
        }
        writeOr(w, io, "sequence", [&] { w.uint64(kDefaultSequence); });
        writeExtras(w, io, {"coinbase", "txid", "vout", "scriptSig", "txinwitness", "sequence"});
        w.endObject();
    }
    w.endArray();
}

void writeVout(JsonWriter& w, array vout) {
    w.beginArray();
    std::uint64_t n = 0;
    for (element out : vout) {
        object oo = out.get_object().value_unsafe();
        w.beginObject();
        w.key("value");
        w.amount(toUnits(*asNumber(*member(oo, "value"))));
        w.key("n");
        w.uint64(n++);
        writeOr(w, oo, "scriptPubKey", [] {});
        writeExtras(w, oo, {"value", "n", "scriptPubKey"});
        w.endObject();
    }
    w.endArray();
}

std::string txAnswer(const TxEntry& tx, const Hash32& txid, const BlockEntry* block, std::int64_t tipHeight) {
    std::string out;
    JsonWriter w(out);
    object o = tx.obj;
    const auto size = static_cast<std::int64_t>(tx.hex.size());
    w.beginObject();
    w.key("txid");
    w.hash(txid);
    writeOr(w, o, "hash", [&] { w.hash(txid); });
    writeOr(w, o, "version", [&] { w.int64(2); });
    writeOr(w, o, "size", [&] { w.int64(size); });
    writeOr(w, o, "vsize", [&] { w.int64(size); });
    writeOr(w, o, "locktime", [&] { w.int64(0); });
    w.key("vin");
    writeVin(w, member(o, "vin")->get_array().value_unsafe());
    w.key("vout");
    writeVout(w, member(o, "vout")->get_array().value_unsafe());
    w.key("hex");
    w.raw(hexString(tx.hex));
    if (block) {
        w.key("blockhash");
        w.hash(block->hash);
        w.key("confirmations");
        w.int64(tipHeight - block->height + 1);
        writeOr(w, o, "time", [&] { w.int64(block->time); });
        writeOr(w, o, "blocktime", [&] { w.int64(block->time); });
    } else {
        if (member(o, "time")) writeOr(w, o, "time", [] {});
        if (member(o, "blocktime")) writeOr(w, o, "blocktime", [] {});
    }
    writeExtras(w, o, {"txid", "hash", "version", "size", "vsize", "locktime", "vin", "vout", "hex", "blockhash",
                       "confirmations", "time", "blocktime"});
    w.endObject();
    return out;
}

Hash32 merkleRootOf(const BlockEntry& b) {
    if (b.txids.size() == 1) return b.txids[0];
    std::string ids;
    for (const Hash32& t : b.txids) ids.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
    Hash32 h;
    h.bytes = sha256d(reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size());
    return h;
}

}  // namespace

FixtureLoad loadFixture(const std::string& path) {
    FixtureLoad load;
    FixtureChain& chain = load.chain;
    Problems p;
    const std::string file = "fixture " + path;

    simdjson::dom::parser parser;
    element root;
    if (auto err = parser.load(path).get(root); err != simdjson::SUCCESS) {
        load.error = Error::make(file + ": " + (err == simdjson::IO_ERROR ? "cannot be read" : std::string("is not valid JSON: ") + simdjson::error_message(err)));
        return load;
    }
    object top;
    if (root.get_object().get(top) != simdjson::SUCCESS) {
        load.error = Error::make(file + ": must hold one JSON object");
        return load;
    }
    for (auto field : top) {
        if (field.key != "blocks" && field.key != "transactions" && field.key != "accounts" && field.key != "unfetchable") {
            p.add(file, "unknown member \"" + std::string(field.key) + "\" (expected blocks, transactions, accounts, unfetchable)");
        }
    }

    // Blocks, in chain order.
    std::vector<BlockEntry> blocks;
    array blockList;
    auto blocksE = member(top, "blocks");
    if (!blocksE || blocksE->get_array().get(blockList) != simdjson::SUCCESS || blockList.size() == 0) {
        p.add(file, "\"blocks\" must be a non-empty array");
    } else {
        for (element be : blockList) {
            const std::string where = file + ": blocks[" + std::to_string(blocks.size()) + "]";
            BlockEntry b;
            if (be.get_object().get(b.obj) != simdjson::SUCCESS) {
                p.add(where, "must be an object");
                break;
            }
            auto hashE = member(b.obj, "hash");
            auto hash = hashE ? readHashText(*hashE, where + ".hash", p) : std::nullopt;
            if (!hashE) p.add(where, "needs \"hash\"");
            if (hash) b.hash = *hash;
            array txList;
            auto txE = member(b.obj, "tx");
            if (!txE || txE->get_array().get(txList) != simdjson::SUCCESS || txList.size() == 0) {
                p.add(where + ".tx", "must be a non-empty array of transaction ids");
            } else {
                std::size_t i = 0;
                for (element t : txList) {
                    if (auto id = readHashText(t, where + ".tx[" + std::to_string(i++) + "]", p)) b.txids.push_back(*id);
                }
            }
            const auto height = integerMember(b.obj, "height", where, p);
            if (blocks.empty()) {
                b.height = height.value_or(0);
                if (b.height < 0) p.add(where + ".height", "must not be negative");
                if (b.height > kMaxFirstHeight) {
                    p.add(where + ".height", "must be at most " + std::to_string(kMaxFirstHeight));
                    b.height = 0;
                }
            } else {
                b.height = blocks.back().height + 1;
                if (height && *height != b.height) p.add(where + ".height", "must be " + std::to_string(b.height) + ", one above the block before");
            }
            const auto time = integerMember(b.obj, "time", where, p);
            b.time = time.value_or(blocks.empty() ? kDefaultFirstTime : blocks.back().time + kDefaultSpacing);
            if (b.time < 0 || b.time > 0xffffffffLL) p.add(where + ".time", "must be from 0 to 4294967295");
            integerMember(b.obj, "version", where, p);
            if (auto nonce = integerMember(b.obj, "nonce", where, p); nonce && (*nonce < 0 || *nonce > 0xffffffffLL)) {
                p.add(where + ".nonce", "must be from 0 to 4294967295");
            }
            if (blocks.empty()) {
                if (auto prev = member(b.obj, "previousblockhash")) readHashText(*prev, where + ".previousblockhash", p);
            } else {
                if (auto prev = member(b.obj, "previousblockhash")) {
                    auto ph = readHashText(*prev, where + ".previousblockhash", p);
                    if (ph && *ph != blocks.back().hash) p.add(where + ".previousblockhash", "must be the hash of the block before");
                }
                if (auto next = member(blocks.back().obj, "nextblockhash")) {
                    auto nh = readHashText(*next, where + " (the block before).nextblockhash", p);
                    if (nh && *nh != b.hash) p.add(file + ": blocks[" + std::to_string(blocks.size() - 1) + "].nextblockhash", "must be the hash of the next block");
                }
            }
            if (auto nTx = integerMember(b.obj, "nTx", where, p); nTx && *nTx != static_cast<std::int64_t>(b.txids.size())) {
                p.add(where + ".nTx", "must be the length of \"tx\"");
            }
            if (p.any()) break;
            if (!chain.blockIndex.emplace(b.hash, blocks.size()).second) p.add(where + ".hash", "appears twice");
            blocks.push_back(std::move(b));
        }
    }
    chain.baseHeight = blocks.empty() ? 0 : blocks.front().height;
    const std::int64_t tip = blocks.empty() ? 0 : blocks.back().height;

    // Which block lists each transaction, and where.
    std::unordered_map<Hash32, std::pair<std::size_t, std::size_t>, Hash32Hasher> listedIn;
    for (std::size_t bi = 0; bi < blocks.size() && !p.any(); ++bi) {
        for (std::size_t ti = 0; ti < blocks[bi].txids.size(); ++ti) {
            if (!listedIn.emplace(blocks[bi].txids[ti], std::pair{bi, ti}).second) {
                p.add(file + ": blocks[" + std::to_string(bi) + "].tx[" + std::to_string(ti) + "]", "lists a transaction that another entry lists already");
            }
        }
    }

    // Unfetchable transactions.
    if (auto list = member(top, "unfetchable"); list && !p.any()) {
        array ids;
        if (list->get_array().get(ids) != simdjson::SUCCESS) {
            p.add(file + ": unfetchable", "must be an array of transaction ids");
        } else {
            std::size_t i = 0;
            for (element e : ids) {
                if (p.any()) break;
                auto id = readHashText(e, file + ": unfetchable[" + std::to_string(i++) + "]", p);
                if (!id) break;
                const auto at = listedIn.find(*id);
                const bool genesis = at != listedIn.end() && blocks[at->second.first].height == 0 && at->second.second == 0;
                chain.unfetchable[*id] = genesis;
            }
        }
    }

    // Transactions.
    std::unordered_map<Hash32, TxEntry, Hash32Hasher> txs;
    if (auto list = member(top, "transactions"); list && !p.any()) {
        array entries;
        if (list->get_array().get(entries) != simdjson::SUCCESS) {
            p.add(file + ": transactions", "must be an array");
        } else {
            std::size_t i = 0;
            for (element e : entries) {
                TxEntry tx;
                tx.where = file + ": transactions[" + std::to_string(i++) + "]";
                if (e.get_object().get(tx.obj) != simdjson::SUCCESS) {
                    p.add(tx.where, "must be an object");
                    break;
                }
                auto idE = member(tx.obj, "txid");
                if (!idE) p.add(tx.where, "needs \"txid\"");
                auto id = idE ? readHashText(*idE, tx.where + ".txid", p) : std::nullopt;
                if (p.any()) break;
                readTx(tx, p);
                if (p.any()) break;
                if (chain.unfetchable.count(*id)) p.add(tx.where, "is also listed as unfetchable");
                if (const auto at = listedIn.find(*id); at != listedIn.end()) {
                    tx.block = static_cast<std::int64_t>(at->second.first);
                    tx.position = at->second.second;
                    if (auto bh = member(tx.obj, "blockhash")) {
                        auto h = readHashText(*bh, tx.where + ".blockhash", p);
                        if (h && *h != blocks[at->second.first].hash) p.add(tx.where + ".blockhash", "must be the hash of the block that lists it");
                    }
                }
                if (!txs.emplace(*id, std::move(tx)).second) p.add(file + ": transactions[" + std::to_string(i - 1) + "]", "has a txid that appears twice");
                if (p.any()) break;
            }
        }
    }

    // Every listed transaction is there; coinbases come first; every input spends an output that exists.
    for (const auto& [id, at] : listedIn) {
        if (p.any()) break;
        if (!txs.count(id) && !chain.unfetchable.count(id)) {
            p.add(file + ": blocks[" + std::to_string(at.first) + "].tx[" + std::to_string(at.second) + "]",
                  hashHex(id) + " is neither in \"transactions\" nor in \"unfetchable\"");
        }
    }
    for (const auto& [id, tx] : txs) {
        if (p.any()) break;
        array vin = member(tx.obj, "vin")->get_array().value_unsafe();
        const bool mustBeCoinbase = tx.block >= 0 && tx.position == 0;
        std::size_t i = 0;
        for (element in : vin) {
            const std::string at = tx.where + ".vin[" + std::to_string(i) + "]";
            const bool coinbase = isCoinbaseInput(in);
            if (coinbase != (mustBeCoinbase && i == 0)) {
                p.add(at, mustBeCoinbase && i == 0 ? "the first transaction of a block needs a \"coinbase\" input first"
                                                   : "only the first input of a block's first transaction is a coinbase");
                break;
            }
            if (!coinbase) {
                object io = in.get_object().value_unsafe();
                const Hash32 spent = *parseHash(*asString(*member(io, "txid")));
                const std::int64_t n = *asInteger(*member(io, "vout"));
                if (const auto s = txs.find(spent); s != txs.end()) {
                    if (static_cast<std::size_t>(n) >= member(s->second.obj, "vout")->get_array().value_unsafe().size()) {
                        p.add(at + ".vout", "is past the last output of " + hashHex(spent));
                    }
                } else if (!chain.unfetchable.count(spent)) {
                    p.add(at + ".txid", hashHex(spent) + " is neither in \"transactions\" nor in \"unfetchable\"");
                }
            }
            ++i;
        }
        if (vin.size() == 0) p.add(tx.where + ".vin", "must not be empty");
    }

    // Accounts.
    chain.accounts = "{\"\":0.00000000}";
    if (auto acc = member(top, "accounts"); acc && !p.any()) {
        object accounts;
        if (acc->get_object().get(accounts) != simdjson::SUCCESS) {
            p.add(file + ": accounts", "must be an object of account name to amount");
        } else {
            chain.accounts.clear();
            JsonWriter w(chain.accounts);
            w.beginObject();
            for (auto field : accounts) {
                const auto amount = asNumber(field.value);
                if (!amount || std::fabs(*amount) > kMaxCoins) {
                    p.add(file + ": accounts." + std::string(field.key), "must be a number of coins");
                    break;
                }
                w.key(field.key);
                w.amount(toUnits(*amount));
            }
            w.endObject();
        }
    }

    if (p.any()) {
        load.error = Error::make(p.first);
        return load;
    }

    // Answers.
    for (auto& [id, tx] : txs) {
        const BlockEntry* block = tx.block >= 0 ? &blocks[static_cast<std::size_t>(tx.block)] : nullptr;
        chain.txs.emplace(id, FixtureTx{txAnswer(tx, id, block, tip), hexString(tx.hex)});
    }
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const BlockEntry& b = blocks[bi];
        object o = b.obj;
        BlockHeaderFields header;
        header.version = integerMember(o, "version", "", p).value_or(blockVersionAt(b.height));
        if (bi > 0) {
            header.previous = blocks[bi - 1].hash;
        } else if (auto prev = member(o, "previousblockhash")) {
            header.previous = *parseHash(*asString(*prev));
        }
        header.merkleRoot = merkleRootOf(b);
        if (auto mr = member(o, "merkleroot"); mr && asString(*mr) && parseHash(*asString(*mr))) header.merkleRoot = *parseHash(*asString(*mr));
        header.time = b.time;
        header.nonce = static_cast<std::uint32_t>(integerMember(o, "nonce", "", p).value_or(0));
        std::string bytes;
        putBlockHeader(bytes, header);
        putCompactSize(bytes, b.txids.size());
        for (const Hash32& t : b.txids) {
            if (auto tx = txs.find(t); tx != txs.end()) bytes += tx->second.hex;
        }
        const auto size = static_cast<std::int64_t>(bytes.size());

        std::vector<std::int64_t> window;
        for (std::size_t k = bi + 1 - std::min<std::size_t>(bi + 1, 11); k <= bi; ++k) window.push_back(blocks[k].time);
        std::sort(window.begin(), window.end());

        std::string out;
        JsonWriter w(out);
        w.beginObject();
        w.key("hash");
        w.hash(b.hash);
        w.key("confirmations");
        w.int64(tip - b.height + 1);
        writeOr(w, o, "strippedsize", [&] { w.int64(size); });
        writeOr(w, o, "size", [&] { w.int64(size); });
        writeOr(w, o, "weight", [&] { w.int64(4 * size); });
        w.key("height");
        w.int64(b.height);
        writeOr(w, o, "version", [&] { w.int64(header.version); });
        writeOr(w, o, "versionHex", [&] { w.string(versionHexText(header.version)); });
        writeOr(w, o, "merkleroot", [&] { w.hash(header.merkleRoot); });
        writeOr(w, o, "tx", [] {});
        w.key("time");
        w.int64(b.time);
        writeOr(w, o, "mediantime", [&] { w.int64(window[window.size() / 2]); });
        writeOr(w, o, "nonce", [&] { w.uint64(header.nonce); });
        writeOr(w, o, "bits", [&] { w.string(kRegtestBitsText); });
        writeOr(w, o, "difficulty", [&] { w.raw(kRegtestDifficultyText); });
        writeOr(w, o, "chainwork", [&] { w.string(chainworkText(b.height)); });
        w.key("nTx");
        w.uint64(b.txids.size());
        if (bi > 0) {
            w.key("previousblockhash");
            w.hash(blocks[bi - 1].hash);
        } else if (member(o, "previousblockhash")) {
            writeOr(w, o, "previousblockhash", [] {});
        }
        if (bi + 1 < blocks.size()) {
            w.key("nextblockhash");
            w.hash(blocks[bi + 1].hash);
        } else if (member(o, "nextblockhash")) {
            writeOr(w, o, "nextblockhash", [] {});  // kept: a fixture may point past its end on purpose
        }
        writeExtras(w, o, {"hash", "confirmations", "strippedsize", "size", "weight", "height", "version", "versionHex",
                           "merkleroot", "tx", "time", "mediantime", "nonce", "bits", "difficulty", "chainwork", "nTx",
                           "previousblockhash", "nextblockhash"});
        w.endObject();
        chain.blocks.push_back(FixtureBlock{b.hash, std::move(out), hexString(bytes)});
    }
    if (p.any()) load.error = Error::make(p.first);
    return load;
}
