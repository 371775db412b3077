/*
 * Loads a JSON fixture of blocks, transactions, unfetchable ids and account balances, and renders
 * the answers about it ahead of time as finished JSON text. loadFixture runs three passes in
 * order: parsing checks each part alone, checking matches the parts against each other, and
 * rendering writes the texts. The first problem met ends the load, which lets the later passes
 * unwrap members without testing them again. Parsed entries are views into the simdjson document,
 * so the parser must live until rendering is done.
 */
#include "fixtureChain.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "bech32.hpp"
#include "jsonCopy.hpp"
#include "jsonWriter.hpp"
#include "scriptPubKeyMembers.hpp"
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
// Written as an unsigned number where an input has no "sequence", so it reads 4294967295 and not
// -1.
constexpr std::uint32_t kDefaultSequence = 0xffffffff;
// Bounds amounts before they are turned into units: 21000000 coins are 2100000000000000 units,
// which a double still holds exactly and a 64-bit integer holds easily.
constexpr double kMaxCoins = 21'000'000.0;

// The first failure met; later checks are skipped once one is set.
struct Problems {
    std::string first;
    bool any() const { return !first.empty(); }
    void add(const std::string& where, const std::string& what) {
        // Keeps the first message, since later ones are often just its consequences.
        if (first.empty()) first = where + ": " + what;
    }
};

// Absent gives nullopt. A member written as null counts as present, so the type check that follows
// refuses it instead of a default being used.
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

// Refuses doubles even when they are whole: 5 is an integer, 5.0 is not. Values past the signed
// 64-bit range give nullopt as well.
std::optional<std::int64_t> asInteger(element e) {
    if (e.type() == element_type::INT64) return e.get_int64().value_unsafe();
    if (e.type() == element_type::UINT64) {
        const std::uint64_t u = e.get_uint64().value_unsafe();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// The type is tested first, so the conversion cannot fail: integers and doubles both come back as
// double, and strings such as "1" are refused.
std::optional<double> asNumber(element e) {
    if (e.type() != element_type::INT64 && e.type() != element_type::UINT64 && e.type() != element_type::DOUBLE) return std::nullopt;
    return e.get_double().value_unsafe();
}

// Rounds because decimal fractions are inexact in a double: 0.29 times 100000000 lands just under
// 29000000, and truncating would give 28999999.
std::int64_t toUnits(double coins) { return std::llround(coins * 100'000'000.0); }

// Writes the members of `obj` not named in `known`, in the file's order.
void writeExtras(JsonWriter& w, object obj, std::span<const std::string_view> known) {
    // A name belongs in `known` when the caller has written it itself and also when the caller
    // leaves it out on purpose. A written member missing from `known` would appear twice in the
    // answer.
    for (auto field : obj) {
        if (std::find(known.begin(), known.end(), field.key) != known.end()) continue;
        w.key(field.key);
        writeElement(w, field.value);
    }
}
// Lets callers pass a braced list. The list's array lives until the call ends, so the span over it
// stays valid for the loop.
void writeExtras(JsonWriter& w, object obj, std::initializer_list<std::string_view> known) {
    writeExtras(w, obj, std::span<const std::string_view>(known.begin(), known.size()));
}

// Writes member `key` as the file has it, or calls `fill` when it is absent.
template <class Fill>
void writeOr(JsonWriter& w, object obj, std::string_view key, Fill fill) {
    // The key is written before the lookup, so `fill` must write exactly one value. Callers that
    // pass an empty `fill` have made sure beforehand that the member is present.
    w.key(key);
    if (auto e = member(obj, key)) {
        writeElement(w, *e);
    } else {
        fill();
    }
}

// Includes the JSON quotes, so the result can be handed to raw() as a complete value.
std::string hexString(const std::string& bytes) {
    std::string s = "\"";
    appendHex(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    s += '"';
    return s;
}

// ---- the parts of the file, as read in the first pass --------------------

struct BlockEntry {
    // A view into the parser's document, not a copy; it dangles once the parser in loadFixture is
    // gone.
    object obj;
    Hash32 hash;
    std::vector<Hash32> txids;
    std::int64_t height = 0;
    std::int64_t time = 0;
};

// `block` and `position` keep their defaults through parsing and are filled in by checkFixture, so
// position means something only when block is not -1.
struct TxEntry {
    object obj;
    std::string where;
    Hash32 txid;
    std::int64_t block = -1;  // index into the blocks, -1 when in none
    std::size_t position = 0;
    std::string hex;  // the bytes behind "hex"
};

// What the first pass read, before any entry is checked against another.
struct ParsedFixture {
    std::vector<BlockEntry> blocks;
    // Maps a block's hash to its index in `blocks`; renderFixture hands it on unchanged, so the
    // rendered blocks must keep the same order.
    std::unordered_map<Hash32, std::size_t, Hash32Hasher> blockIndex;
    std::vector<Hash32> unfetchable;
    std::vector<TxEntry> txs;  // in the file's order
    std::optional<object> accounts;
};

// The cross-references the check establishes, which rendering uses.
struct CheckedFixture {
    std::unordered_map<Hash32, std::pair<std::size_t, std::size_t>, Hash32Hasher> listedIn;  // block, position
    // Points at the entries of ParsedFixture::txs, so that vector must not grow or move its
    // elements once the check has begun.
    std::unordered_map<Hash32, const TxEntry*, Hash32Hasher> txs;
    std::unordered_map<Hash32, bool, Hash32Hasher> unfetchable;  // true for the genesis coinbase
};

// Records a problem whenever it returns nullopt, so callers need not add their own. Upper-case
// digits are refused, which leaves one spelling for each hash.
std::optional<Hash32> readHashText(element e, const std::string& where, Problems& p) {
    const auto s = asString(e);
    if (!s || !isCanonicalHashText(*s)) {
        p.add(where, "must be 64 lowercase hexadecimal digits");
        return std::nullopt;
    }
    return parseHash(*s);
}

// Returns nullopt both for an absent member and for one of the wrong type, but just the latter is
// a problem. A caller's value_or may therefore use its default after a failure; that does no harm,
// as the load ends with the recorded problem.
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
    // Missing text and undecodable digits both end up as nullopt, so one message covers a "hex"
    // that is no string and one that has bad digits.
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
    // The bytes are appended in the order of Bitcoin's transaction serialization without witness:
    // version, counted inputs, counted outputs, lock time. Moving one of these steps would change
    // the layout.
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
            // A coinbase input spends no output; the serialization marks that with a previous id
            // of 32 zero bytes and an output index of 0xffffffff.
            bytes.append(32, '\0');
            putLE32(bytes, 0xffffffff);
            script = *decoded;
        } else {
            auto txidE = member(io, "txid");
            if (!txidE) return p.add(at, "needs \"txid\" and \"vout\", or \"coinbase\"");
            auto spent = readHashText(*txidE, at + ".txid", p);
            auto n = integerMember(io, "vout", at, p);
            // readHashText has already recorded why the id is missing, so returning is enough.
            if (!spent) return;
            // Covers a missing "vout" too. The lower and upper bounds make the cast to 32 bits
            // below lossless, and let checkFixture compare the number with the output count.
            if (!n || *n < 0 || *n > 0xffffffffLL) return p.add(at + ".vout", "must be an integer from 0 to 4294967295");
            // Transaction ids are written as text in the reverse of the byte order used inside a
            // serialized transaction.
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
        // "n" may be left out, but when written it must match the position, because spending
        // inputs look outputs up by index. The second output needs "n" 1, for instance.
        if (auto n = integerMember(oo, "n", at, p); n && *n != static_cast<std::int64_t>(i)) {
            return p.add(at + ".n", "must be " + std::to_string(i) + ", the output's position");
        }
        auto spkE = member(oo, "scriptPubKey");
        object spk;
        if (!spkE || spkE->get_object().get(spk) != simdjson::SUCCESS) return p.add(at + ".scriptPubKey", "must be an object");
        // Checked here because writeScriptPubKey later unwraps this list without a test when it
        // turns a single entry into "address".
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
        // Raised at the end of the round, since the messages and the test of "n" above use the
        // position of the current output.
        ++i;
    }
    putLE32(bytes, static_cast<std::uint32_t>(integerMember(tx.obj, "locktime", where, p).value_or(0)));

    // A written "hex" replaces the bytes built above, though the members still had to pass their
    // checks. This is how witness data get in, as the built form has none. Sizes, weight and the
    // block's hex are all derived from whichever bytes are kept here.
    if (auto hexE = member(tx.obj, "hex")) {
        auto text = asString(*hexE);
        auto decoded = text ? decodeHex(*text) : std::nullopt;
        if (!decoded) return p.add(where + ".hex", "must be a string of hexadecimal digit pairs");
        bytes = *decoded;
    }
    tx.hex = std::move(bytes);
}

// An entry that is no object counts as not a coinbase instead of failing.
bool isCoinbaseInput(element in) {
    object io;
    return in.get_object().get(io) == simdjson::SUCCESS && member(io, "coinbase").has_value();
}

Hash32 merkleRootOf(const BlockEntry& b) {
    // With a single transaction the Merkle root is that transaction's id.
    if (b.txids.size() == 1) return b.txids[0];
    std::string ids;
    for (const Hash32& t : b.txids) ids.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
    Hash32 h;
    h.bytes = sha256d(reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size());
    return h;
}

// ---- parse: each part of the file on its own ------------------------------

std::vector<BlockEntry> parseBlocks(object top, const std::string& file, ParsedFixture& f, Problems& p) {
    std::vector<BlockEntry> blocks;
    array blockList;
    auto blocksE = member(top, "blocks");
    // At least one block is required because rendering reads the first block's height and the last
    // block's height without testing for an empty list.
    if (!blocksE || blocksE->get_array().get(blockList) != simdjson::SUCCESS || blockList.size() == 0) {
        p.add(file, "\"blocks\" must be a non-empty array");
        return blocks;
    }
    for (element be : blockList) {
        const std::string where = file + ": blocks[" + std::to_string(blocks.size()) + "]";
        BlockEntry b;
        if (be.get_object().get(b.obj) != simdjson::SUCCESS) {
            p.add(where, "must be an object");
            break;
        }
        auto hashE = member(b.obj, "hash");
        auto hash = hashE ? readHashText(*hashE, where + ".hash", p) : std::nullopt;
        // A malformed hash was reported by readHashText, so this adds a message just for the
        // absent one.
        if (!hashE) p.add(where, "needs \"hash\"");
        if (hash) b.hash = *hash;
        array txList;
        auto txE = member(b.obj, "tx");
        // A block needs at least one id: the first is its coinbase, which writeCoinbaseBrief reads
        // as txids[0].
        if (!txE || txE->get_array().get(txList) != simdjson::SUCCESS || txList.size() == 0) {
            p.add(where + ".tx", "must be a non-empty array of transaction ids");
        } else {
            std::size_t i = 0;
            for (element t : txList) {
                if (auto id = readHashText(t, where + ".tx[" + std::to_string(i++) + "]", p)) b.txids.push_back(*id);
            }
        }
        const auto height = integerMember(b.obj, "height", where, p);
        // The first block sets where the chain starts, at 0 unless written. A start above 0 gives
        // a fixture that holds just an upper part of a chain.
        if (blocks.empty()) {
            b.height = height.value_or(0);
            if (b.height < 0) p.add(where + ".height", "must not be negative");
            if (b.height > kMaxFirstHeight) {
                p.add(where + ".height", "must be at most " + std::to_string(kMaxFirstHeight));
                b.height = 0;
            }
        } else {
            // Heights after the first are counted up, and a written one is merely compared: after
            // a first height of 100 the second block may say 101 or nothing. The unbroken run is
            // what lets a height be turned into an index by subtraction.
            b.height = blocks.back().height + 1;
            if (height && *height != b.height) p.add(where + ".height", "must be " + std::to_string(b.height) + ", one above the block before");
        }
        const auto time = integerMember(b.obj, "time", where, p);
        // Without written times the first block gets 1296688602 and the second 1296689202. The
        // spacing counts from the previous block's time even where that one was written, so a
        // single written time shifts the blocks after it.
        b.time = time.value_or(blocks.empty() ? kDefaultFirstTime : blocks.back().time + kDefaultSpacing);
        if (b.time < 0 || b.time > 0xffffffffLL) p.add(where + ".time", "must be from 0 to 4294967295");
        // The value is dropped on purpose: this call checks the type, and Renderer::block reads
        // the member again later with its problems ignored.
        integerMember(b.obj, "version", where, p);
        if (auto nonce = integerMember(b.obj, "nonce", where, p); nonce && (*nonce < 0 || *nonce > 0xffffffffLL)) {
            p.add(where + ".nonce", "must be from 0 to 4294967295");
        }
        // The first block's parent lies outside the fixture, so its "previousblockhash" may be any
        // well-formed hash. Later blocks must name the block before them.
        if (blocks.empty()) {
            if (auto prev = member(b.obj, "previousblockhash")) readHashText(*prev, where + ".previousblockhash", p);
        } else {
            if (auto prev = member(b.obj, "previousblockhash")) {
                auto ph = readHashText(*prev, where + ".previousblockhash", p);
                if (ph && *ph != blocks.back().hash) p.add(where + ".previousblockhash", "must be the hash of the block before");
            }
            // A block's "nextblockhash" can be compared just when the next block has been read, so
            // it is checked one round late. The last block's is never compared, which allows it to
            // point past the end.
            if (auto next = member(blocks.back().obj, "nextblockhash")) {
                auto nh = readHashText(*next, where + " (the block before).nextblockhash", p);
                if (nh && *nh != b.hash) p.add(file + ": blocks[" + std::to_string(blocks.size() - 1) + "].nextblockhash", "must be the hash of the next block");
            }
        }
        if (auto nTx = integerMember(b.obj, "nTx", where, p); nTx && *nTx != static_cast<std::int64_t>(b.txids.size())) {
            p.add(where + ".nTx", "must be the length of \"tx\"");
        }
        // Stops before the block is stored, so blocks.back() in the next round is an entry that
        // passed its checks, and no index is kept for a bad hash.
        if (p.any()) break;
        // The size before the push is the index this block is about to get.
        if (!f.blockIndex.emplace(b.hash, blocks.size()).second) p.add(where + ".hash", "appears twice");
        blocks.push_back(std::move(b));
    }
    return blocks;
}

void parseUnfetchable(object top, const std::string& file, ParsedFixture& f, Problems& p) {
    auto list = member(top, "unfetchable");
    // An absent list is fine and leaves nothing unfetchable. After an earlier problem the part is
    // skipped, since its message would be dropped anyway.
    if (!list || p.any()) return;
    array ids;
    if (list->get_array().get(ids) != simdjson::SUCCESS) return p.add(file + ": unfetchable", "must be an array of transaction ids");
    std::size_t i = 0;
    for (element e : ids) {
        auto id = readHashText(e, file + ": unfetchable[" + std::to_string(i++) + "]", p);
        if (!id) return;
        f.unfetchable.push_back(*id);
    }
}

void parseTransactions(object top, const std::string& file, ParsedFixture& f, Problems& p) {
    auto list = member(top, "transactions");
    if (!list || p.any()) return;
    array entries;
    if (list->get_array().get(entries) != simdjson::SUCCESS) return p.add(file + ": transactions", "must be an array");
    std::size_t i = 0;
    for (element e : entries) {
        TxEntry tx;
        tx.where = file + ": transactions[" + std::to_string(i++) + "]";
        if (e.get_object().get(tx.obj) != simdjson::SUCCESS) return p.add(tx.where, "must be an object");
        auto idE = member(tx.obj, "txid");
        if (!idE) p.add(tx.where, "needs \"txid\"");
        auto id = idE ? readHashText(*idE, tx.where + ".txid", p) : std::nullopt;
        // Must come before the unwrapping below, because the id is empty after a missing or
        // malformed "txid".
        if (p.any()) return;
        tx.txid = *id;
        readTx(tx, p);
        if (p.any()) return;
        f.txs.push_back(std::move(tx));
    }
}

void parseAccounts(object top, const std::string& file, ParsedFixture& f, Problems& p) {
    auto acc = member(top, "accounts");
    if (!acc || p.any()) return;
    object accounts;
    if (acc->get_object().get(accounts) != simdjson::SUCCESS) return p.add(file + ": accounts", "must be an object of account name to amount");
    for (auto field : accounts) {
        const auto amount = asNumber(field.value);
        // The absolute value is compared, so negative balances are accepted down to -21000000
        // coins.
        if (!amount || std::fabs(*amount) > kMaxCoins) return p.add(file + ": accounts." + std::string(field.key), "must be a number of coins");
    }
    f.accounts = accounts;
}

ParsedFixture parseFixture(object top, const std::string& file, Problems& p) {
    ParsedFixture f;
    // Runs before the parts are read, so a misspelt part is named as such. Otherwise it would just
    // seem absent and show up later as some other error.
    for (auto field : top) {
        if (field.key != "blocks" && field.key != "transactions" && field.key != "accounts" && field.key != "unfetchable") {
            p.add(file, "unknown member \"" + std::string(field.key) + "\" (expected blocks, transactions, accounts, unfetchable)");
        }
    }
    f.blocks = parseBlocks(top, file, f, p);
    parseUnfetchable(top, file, f, p);
    parseTransactions(top, file, f, p);
    parseAccounts(top, file, f, p);
    return f;
}

// ---- check: the entries against each other ---------------------------------

// Fills in where each transaction is listed (ParsedFixture's txs gain their block and position).
CheckedFixture checkFixture(ParsedFixture& f, const std::string& file, Problems& p) {
    CheckedFixture c;
    for (std::size_t bi = 0; bi < f.blocks.size() && !p.any(); ++bi) {
        for (std::size_t ti = 0; ti < f.blocks[bi].txids.size(); ++ti) {
            // An id may be listed once in the whole fixture, because a transaction gets a single
            // block and position, from which its confirmations are worked out.
            if (!c.listedIn.emplace(f.blocks[bi].txids[ti], std::pair{bi, ti}).second) {
                p.add(file + ": blocks[" + std::to_string(bi) + "].tx[" + std::to_string(ti) + "]", "lists a transaction that another entry lists already");
            }
        }
    }
    for (const Hash32& id : f.unfetchable) {
        const auto at = c.listedIn.find(id);
        // True just for the first transaction of the block at height 0. In a fixture starting at
        // height 100, an unfetchable id listed first in block 100 gets false and is answered as
        // not found, as is one that no block lists.
        c.unfetchable[id] = at != c.listedIn.end() && f.blocks[at->second.first].height == 0 && at->second.second == 0;
    }
    for (std::size_t i = 0; i < f.txs.size() && !p.any(); ++i) {
        TxEntry& tx = f.txs[i];
        // An id cannot be both held and unfetchable; writeTxAnswer looks at the unfetchable ones
        // first and would never reach the transaction.
        if (c.unfetchable.count(tx.txid)) p.add(tx.where, "is also listed as unfetchable");
        // A transaction that no block lists is allowed: its block stays -1, and its answer carries
        // no block hash or confirmations.
        if (const auto at = c.listedIn.find(tx.txid); at != c.listedIn.end()) {
            tx.block = static_cast<std::int64_t>(at->second.first);
            tx.position = at->second.second;
            if (auto bh = member(tx.obj, "blockhash")) {
                auto h = readHashText(*bh, tx.where + ".blockhash", p);
                if (h && *h != f.blocks[at->second.first].hash) p.add(tx.where + ".blockhash", "must be the hash of the block that lists it");
            }
        }
        if (!c.txs.emplace(tx.txid, &tx).second) p.add(tx.where, "has a txid that appears twice");
    }

    // Every listed transaction is there; coinbases come first; every input spends an output that exists.
    for (const auto& [id, at] : c.listedIn) {
        if (p.any()) break;
        // An id missing from the transactions has to be declared unfetchable, so a gap in the file
        // is a stated choice and not an oversight.
        if (!c.txs.count(id) && !c.unfetchable.count(id)) {
            p.add(file + ": blocks[" + std::to_string(at.first) + "].tx[" + std::to_string(at.second) + "]",
                  hashHex(id) + " is neither in \"transactions\" nor in \"unfetchable\"");
        }
    }
    for (const auto& [id, tx] : c.txs) {
        if (p.any()) break;
        // readTx accepted the array, so it is unwrapped without a test. The same goes for the
        // members of each input and output below.
        array vin = member(tx->obj, "vin")->get_array().value_unsafe();
        const bool mustBeCoinbase = tx->block >= 0 && tx->position == 0;
        std::size_t i = 0;
        for (element in : vin) {
            const std::string at = tx->where + ".vin[" + std::to_string(i) + "]";
            const bool coinbase = isCoinbaseInput(in);
            // An input must be a coinbase exactly when it is input 0 of transaction 0 of a block.
            // Input 1 of that transaction, or input 0 of a transaction in no block, must not be
            // one.
            if (coinbase != (mustBeCoinbase && i == 0)) {
                p.add(at, mustBeCoinbase && i == 0 ? "the first transaction of a block needs a \"coinbase\" input first"
                                                   : "only the first input of a block's first transaction is a coinbase");
                break;
            }
            if (!coinbase) {
                object io = in.get_object().value_unsafe();
                const Hash32 spent = *parseHash(*asString(*member(io, "txid")));
                const std::int64_t n = *asInteger(*member(io, "vout"));
                // Just a held transaction allows the output number to be compared: with two
                // outputs, 0 and 1 pass and 2 fails. For an unfetchable one the count is unknown,
                // so the number is taken as written.
                if (const auto s = c.txs.find(spent); s != c.txs.end()) {
                    if (static_cast<std::size_t>(n) >= member(s->second->obj, "vout")->get_array().value_unsafe().size()) {
                        p.add(at + ".vout", "is past the last output of " + hashHex(spent));
                    }
                } else if (!c.unfetchable.count(spent)) {
                    p.add(at + ".txid", hashHex(spent) + " is neither in \"transactions\" nor in \"unfetchable\"");
                }
            }
            ++i;
        }
        // The loop above does nothing on an empty list, so this needs its own test. writePrevout
        // and writeCoinbaseBrief read input 0 of a transaction without asking whether it exists.
        if (vin.size() == 0) p.add(tx->where + ".vin", "must not be empty");
    }
    return c;
}

// ---- render: the answers, as finished JSON text ----------------------------

enum class TxForm {
    Alone,               // getrawtransaction
    InBlock,             // getblock verbosity 2
    InBlockWithPrevout,  // getblock verbosity 3
};

// Holds references to both earlier results, so it must not outlive them. Its methods unwrap freely
// and rely on both passes having ended without a problem.
struct Renderer {
    const ParsedFixture& f;
    const CheckedFixture& c;
    Dialect dialect;
    // Height of the fixture's last block, from which confirmations are counted.
    std::int64_t tip;

    bool current() const { return dialect == Dialect::Current; }

    // A current node's scriptPubKey from what is written, its members in that dialect's order; a one-entry
    // "addresses" becomes "address", and the members only the 0.16 dialect has are gone.
    void writeScriptPubKey(JsonWriter& w, element spkE) const {
        if (!current()) return writeElement(w, spkE);
        object spk = spkE.get_object().value_unsafe();
        w.beginObject();
        writeScriptPubKeyMembers(dialect, [&](ScriptMember m) {
            const std::string_view name = scriptMemberName(m);
            // A written "address" wins; the list is consulted just when there is none. A list with
            // two entries yields no "address", since there is no single one to name.
            if (member(spk, name)) {
                writeOr(w, spk, name, [] {});
            } else if (m == ScriptMember::Address) {
                if (auto list = member(spk, "addresses")) {
                    array a = list->get_array().value_unsafe();
                    if (a.size() == 1) {
                        w.key(name);
                        writeElement(w, a.at(0).value_unsafe());
                    }
                }
            }
        });
        writeExtras(w, spk, kScriptMemberNames);
        w.endObject();
    }

    // The output `n` of `spent`, when the fixture holds that transaction.
    std::optional<object> spentOutput(const Hash32& spent, std::int64_t n, const TxEntry** from) const {
        // The caller's pointer is set just on success. No range test is needed for `n`, as
        // checkFixture compared it with the outputs of each held transaction.
        const auto s = c.txs.find(spent);
        if (s == c.txs.end()) return std::nullopt;
        *from = s->second;
        return member(s->second->obj, "vout")->get_array().value_unsafe().at(static_cast<std::size_t>(n)).get_object().value_unsafe();
    }

    // An input's "prevout": written, or from the spent transaction; nothing when neither is there.
    // Returns the spent value in units, when known.
    std::optional<std::int64_t> writePrevout(JsonWriter* w, object io) const {
        // Parsing does not look into a written "prevout", so its members are tested here. One that
        // is no object is copied as it stands and gives no value, which makes writeFee leave the
        // fee out.
        if (auto written = member(io, "prevout")) {
            object po;
            if (written->get_object().get(po) != simdjson::SUCCESS) {
                if (w) writeOr(*w, io, "prevout", [] {});
                return std::nullopt;
            }
            std::optional<std::int64_t> value;
            // Taken even without a writer, as this value is what writeFee asks for.
            if (auto v = member(po, "value"); v && asNumber(*v)) value = toUnits(*asNumber(*v));
            if (w) {
                w->key("prevout");
                w->beginObject();
                if (member(po, "generated")) writeOr(*w, po, "generated", [] {});
                if (member(po, "height")) writeOr(*w, po, "height", [] {});
                if (value) {
                    w->key("value");
                    w->amount(*value);
                }
                if (auto spk = member(po, "scriptPubKey"); spk && spk->is_object()) {
                    w->key("scriptPubKey");
                    writeScriptPubKey(*w, *spk);
                }
                writeExtras(*w, po, {"generated", "height", "value", "scriptPubKey"});
                w->endObject();
            }
            return value;
        }
        const TxEntry* from = nullptr;
        const auto out = spentOutput(*parseHash(*asString(*member(io, "txid"))), *asInteger(*member(io, "vout")), &from);
        // Reached when the spent transaction is unfetchable: the input then has no "prevout" and
        // the fee stays unknown.
        if (!out) return std::nullopt;
        const std::int64_t value = toUnits(*asNumber(*member(*out, "value")));
        // writeFee passes no writer and wants just the value, so both uses go through the same
        // lookup and cannot disagree.
        if (w) {
            w->key("prevout");
            w->beginObject();
            w->key("generated");
            // Tells whether the spent output came from a coinbase, judged by the first input of
            // the transaction that made it.
            w->boolean(isCoinbaseInput(member(from->obj, "vin")->get_array().value_unsafe().at(0).value_unsafe()));
            // A spent transaction that is in no block has no height to give.
            if (from->block >= 0) {
                w->key("height");
                w->int64(f.blocks[static_cast<std::size_t>(from->block)].height);
            }
            w->key("value");
            w->amount(value);
            w->key("scriptPubKey");
            writeScriptPubKey(*w, *member(*out, "scriptPubKey"));
            w->endObject();
        }
        return value;
    }

    void writeVin(JsonWriter& w, array vin, TxForm form) const {
        w.beginArray();
        for (element in : vin) {
            object io = in.get_object().value_unsafe();
            w.beginObject();
            if (member(io, "coinbase")) {
                writeOr(w, io, "coinbase", [] {});
                // The 0.16 dialect leaves a coinbase's witness out: it is not written here, and
                // naming it in the list of known members keeps it from being copied as an extra.
                if (current() && member(io, "txinwitness")) writeOr(w, io, "txinwitness", [] {});
                writeOr(w, io, "sequence", [&] { w.uint64(kDefaultSequence); });
                writeExtras(w, io, {"coinbase", "txid", "vout", "scriptSig", "txinwitness", "sequence"});
            } else {
                writeOr(w, io, "txid", [] {});
                writeOr(w, io, "vout", [] {});
                writeOr(w, io, "scriptSig", [&] { w.raw("{\"asm\":\"\",\"hex\":\"\"}"); });
                if (member(io, "txinwitness")) writeOr(w, io, "txinwitness", [] {});
                if (current() && form == TxForm::InBlockWithPrevout) writePrevout(&w, io);
                writeOr(w, io, "sequence", [&] { w.uint64(kDefaultSequence); });
                // The second "sequence" is a filler that changes nothing. In the current dialect
                // "prevout" counts as known, so a written one shows just in the form that asks for
                // it; in the 0.16 dialect it is copied as an extra member.
                writeExtras(w, io, {"coinbase", "txid", "vout", "scriptSig", "txinwitness", "sequence", current() ? "prevout" : "sequence"});
            }
            w.endObject();
        }
        w.endArray();
    }

    void writeVout(JsonWriter& w, array vout) const {
        w.beginArray();
        std::uint64_t n = 0;
        for (element out : vout) {
            object oo = out.get_object().value_unsafe();
            w.beginObject();
            w.key("value");
            // Written from units instead of copied, so 1 and 1.0 in the file give the same text.
            w.amount(toUnits(*asNumber(*member(oo, "value"))));
            w.key("n");
            w.uint64(n++);
            w.key("scriptPubKey");
            writeScriptPubKey(w, *member(oo, "scriptPubKey"));
            writeExtras(w, oo, {"value", "n", "scriptPubKey"});
            w.endObject();
        }
        w.endArray();
    }

    // The fee of a block's transaction in the current dialect: written, or the spent values less the outputs.
    void writeFee(JsonWriter& w, const TxEntry& tx) const {
        // A written fee wins over the sum; when it is no number it is copied as it is.
        if (auto written = member(tx.obj, "fee")) {
            w.key("fee");
            if (auto coins = asNumber(*written)) return w.amount(toUnits(*coins));
            return writeElement(w, *written);
        }
        array vin = member(tx.obj, "vin")->get_array().value_unsafe();
        std::int64_t fee = 0;
        for (element in : vin) {
            object io = in.get_object().value_unsafe();
            if (member(io, "coinbase")) return;
            const auto value = writePrevout(nullptr, io);
            // One unknown input makes the whole fee unknown, so it is left out instead of being
            // given too low. With inputs of 50 and 1 coins and outputs of 50.9999, the sum is
            // 5100000000 - 5099990000 = 10000 units.
            if (!value) return;
            fee += *value;
        }
        array vout = member(tx.obj, "vout")->get_array().value_unsafe();
        for (element out : vout) {
            fee -= toUnits(*asNumber(*member(out.get_object().value_unsafe(), "value")));
        }
        w.key("fee");
        w.amount(fee);
    }

    std::string txAnswer(const TxEntry& tx, TxForm form) const {
        std::string out;
        JsonWriter w(out);
        object o = tx.obj;
        const BlockEntry* block = tx.block >= 0 ? &f.blocks[static_cast<std::size_t>(tx.block)] : nullptr;
        const auto size = static_cast<std::int64_t>(tx.hex.size());
        // The 0.16 dialect counts every byte as stripped, as before witness data were read.
        const auto stripped = current() ? static_cast<std::int64_t>(strippedSizeOf(tx.hex)) : size;
        // Bytes outside the witness count four times and witness bytes once. With 250 bytes of
        // which 141 are stripped, this is 3 * 141 + 250 = 673.
        const std::int64_t weight = 3 * stripped + size;
        w.beginObject();
        w.key("txid");
        w.hash(tx.txid);
        writeOr(w, o, "hash", [&] { w.hash(tx.txid); });
        writeOr(w, o, "version", [&] { w.int64(2); });
        writeOr(w, o, "size", [&] { w.int64(size); });
        // Rounds up to whole units: a weight of 673 gives 676 / 4 = 169. Without witness bytes it
        // equals the size: 200 bytes weigh 800 and give 803 / 4 = 200.
        writeOr(w, o, "vsize", [&] { w.int64((weight + 3) / 4); });
        if (current()) writeOr(w, o, "weight", [&] { w.int64(weight); });
        writeOr(w, o, "locktime", [&] { w.int64(0); });
        w.key("vin");
        writeVin(w, member(o, "vin")->get_array().value_unsafe(), form);
        w.key("vout");
        writeVout(w, member(o, "vout")->get_array().value_unsafe());
        if (current() && form != TxForm::Alone) writeFee(w, tx);
        w.key("hex");
        w.raw(hexString(tx.hex));
        // Block details belong to the answer for a transaction alone; inside a block's answer the
        // block states them itself.
        if (form == TxForm::Alone && block) {
            w.key("blockhash");
            w.hash(block->hash);
            w.key("confirmations");
            // The block counts as its own first confirmation: with the tip at 105, a transaction
            // in block 103 has 3.
            w.int64(tip - block->height + 1);
            writeOr(w, o, "time", [&] { w.int64(block->time); });
            writeOr(w, o, "blocktime", [&] { w.int64(block->time); });
        } else if (form == TxForm::Alone) {
            if (member(o, "time")) writeOr(w, o, "time", [] {});
            if (member(o, "blocktime")) writeOr(w, o, "blocktime", [] {});
        }
        // The spare "txid" entries fill the list's fixed length. They let a written "weight" or
        // "fee" pass as an extra in the 0.16 dialect, while the current one holds them back here,
        // having written them above where the form calls for them.
        writeExtras(w, o, {"txid", "hash", "version", "size", "vsize", "locktime", "vin", "vout", "hex", "blockhash",
                           "confirmations", "time", "blocktime", current() ? "weight" : "txid", current() ? "fee" : "txid"});
        w.endObject();
        return out;
    }

    // A current node's "coinbase_tx": written, or from the block's coinbase when the fixture holds it.
    void writeCoinbaseBrief(JsonWriter& w, const BlockEntry& b) const {
        if (member(b.obj, "coinbase_tx")) return writeOr(w, b.obj, "coinbase_tx", [] {});
        const auto s = c.txs.find(b.txids[0]);
        // The coinbase may be declared unfetchable, and then the member is left out.
        if (s == c.txs.end()) return;
        object o = s->second->obj;
        object io = member(o, "vin")->get_array().value_unsafe().at(0).get_object().value_unsafe();
        w.key("coinbase_tx");
        w.beginObject();
        writeOr(w, o, "version", [&] { w.int64(2); });
        writeOr(w, o, "locktime", [&] { w.int64(0); });
        writeOr(w, io, "sequence", [&] { w.uint64(kDefaultSequence); });
        writeOr(w, io, "coinbase", [] {});
        array stack;
        // Just the first item of the witness stack is shown; an absent or empty stack gives no
        // "witness".
        if (auto witness = member(io, "txinwitness"); witness && witness->get_array().get(stack) == simdjson::SUCCESS && stack.size() > 0) {
            w.key("witness");
            writeElement(w, stack.at(0).value_unsafe());
        }
        w.endObject();
    }

    void writeBlockTxs(JsonWriter& w, const BlockEntry& b, std::optional<TxForm> form) const {
        // The ids are copied straight from the file's own "tx" array, which parsing has required,
        // so the empty fill is never run.
        if (!form) return writeOr(w, b.obj, "tx", [] {});
        w.key("tx");
        w.beginArray();
        // Each listed transaction must be held, or at() throws. block() asks for a form just when
        // that is so.
        for (const Hash32& t : b.txids) w.raw(txAnswer(*c.txs.at(t), *form));
        w.endArray();
    }

    // The block answer; `form` names the form of its transactions, none for ids.
    std::string blockAnswer(std::size_t bi, const BlockHeaderFields& header, std::int64_t size, std::int64_t stripped,
                            std::optional<TxForm> form) const {
        const BlockEntry& b = f.blocks[bi];
        object o = b.obj;
        std::vector<std::int64_t> window;
        // Gathers the times of up to 11 blocks ending with this one: index 20 takes blocks 10 to
        // 20, index 2 takes 0 to 2, and index 0 just itself. Adding 1 before subtracting keeps the
        // unsigned arithmetic from going below zero.
        for (std::size_t k = bi + 1 - std::min<std::size_t>(bi + 1, 11); k <= bi; ++k) window.push_back(f.blocks[k].time);
        // Block times need not rise with height, so the median needs a sorted copy.
        std::sort(window.begin(), window.end());

        std::string out;
        JsonWriter w(out);
        // Shared because the dialects put these three members in different places: before the
        // height in 0.16, after the links to the neighbours in the current one.
        auto sizes = [&] {
            writeOr(w, o, "strippedsize", [&] { w.int64(stripped); });
            writeOr(w, o, "size", [&] { w.int64(size); });
            writeOr(w, o, "weight", [&] { w.int64(3 * stripped + size); });
        };
        w.beginObject();
        w.key("hash");
        w.hash(b.hash);
        w.key("confirmations");
        w.int64(tip - b.height + 1);
        if (!current()) sizes();
        w.key("height");
        w.int64(b.height);
        writeOr(w, o, "version", [&] { w.int64(header.version); });
        writeOr(w, o, "versionHex", [&] { w.string(versionHexText(header.version)); });
        writeOr(w, o, "merkleroot", [&] { w.hash(header.merkleRoot); });
        if (!current()) writeBlockTxs(w, b, form);
        w.key("time");
        w.int64(b.time);
        // The middle of the sorted window: entry 5 of 11. An even count takes the upper of the two
        // middle ones, so 4 times give entry 2.
        writeOr(w, o, "mediantime", [&] { w.int64(window[window.size() / 2]); });
        writeOr(w, o, "nonce", [&] { w.uint64(header.nonce); });
        writeOr(w, o, "bits", [&] { w.string(kRegtestBitsText); });
        if (current()) writeOr(w, o, "target", [&] { w.string(kRegtestTargetText); });
        writeOr(w, o, "difficulty", [&] { w.raw(kRegtestDifficultyText); });
        writeOr(w, o, "chainwork", [&] { w.string(chainworkText(b.height)); });
        w.key("nTx");
        w.uint64(b.txids.size());
        // Links inside the fixture come from the neighbouring entries. At the first and the last
        // block there is no neighbour, so the link appears just when it is written.
        if (bi > 0) {
            w.key("previousblockhash");
            w.hash(f.blocks[bi - 1].hash);
        } else if (member(o, "previousblockhash")) {
            writeOr(w, o, "previousblockhash", [] {});
        }
        if (bi + 1 < f.blocks.size()) {
            w.key("nextblockhash");
            w.hash(f.blocks[bi + 1].hash);
        } else if (member(o, "nextblockhash")) {
            writeOr(w, o, "nextblockhash", [] {});  // kept: a fixture may point past its end on purpose
        }
        if (current()) {
            sizes();
            writeCoinbaseBrief(w, b);
            writeBlockTxs(w, b, form);
        }
        // The spare "hash" entries fill the list's fixed length in the 0.16 dialect, where a
        // written "target" or "coinbase_tx" is copied as an extra member.
        writeExtras(w, o, {"hash", "confirmations", "strippedsize", "size", "weight", "height", "version", "versionHex",
                           "merkleroot", "tx", "time", "mediantime", "nonce", "bits", "difficulty", "chainwork", "nTx",
                           "previousblockhash", "nextblockhash", current() ? "target" : "hash",
                           current() ? "coinbase_tx" : "hash"});
        w.endObject();
        return out;
    }

    FixtureBlock block(std::size_t bi) const {
        const BlockEntry& b = f.blocks[bi];
        object o = b.obj;
        Problems ignored;  // every member read here was checked when parsed
        BlockHeaderFields header;
        header.version = integerMember(o, "version", "", ignored).value_or(blockVersionAt(b.height));
        // The first block has no entry before it: its written link is used when there is one, and
        // otherwise the header keeps its default.
        if (bi > 0) {
            header.previous = f.blocks[bi - 1].hash;
        } else if (auto prev = member(o, "previousblockhash")) {
            header.previous = *parseHash(*asString(*prev));
        }
        header.merkleRoot = merkleRootOf(b);
        // Parsing does not check "merkleroot", so it is tested here; text that does not parse as a
        // hash leaves the computed root in the header bytes.
        if (auto mr = member(o, "merkleroot"); mr && asString(*mr) && parseHash(*asString(*mr))) header.merkleRoot = *parseHash(*asString(*mr));
        header.time = b.time;
        header.nonce = static_cast<std::uint32_t>(integerMember(o, "nonce", "", ignored).value_or(0));
        std::string bytes;
        putBlockHeader(bytes, header);
        putCompactSize(bytes, b.txids.size());
        std::size_t witnessBytes = 0;
        bool allHeld = true;
        for (const Hash32& t : b.txids) {
            if (auto tx = c.txs.find(t); tx != c.txs.end()) {
                bytes += tx->second->hex;
                // The witness bytes of a transaction are its full length less its stripped length;
                // the sum over the block is what the stripped block size leaves out.
                witnessBytes += tx->second->hex.size() - strippedSizeOf(tx->second->hex);
            } else {
                allHeld = false;
            }
        }
        const auto size = static_cast<std::int64_t>(bytes.size());
        // The header and the transaction count hold no witness data and so stay in both sizes. In
        // the 0.16 dialect the two sizes are equal, which makes the block's weight four times its
        // size.
        const std::int64_t stripped = current() ? size - static_cast<std::int64_t>(witnessBytes) : size;

        FixtureBlock out{b.hash, blockAnswer(bi, header, size, stripped, std::nullopt), {}, {}, hexString(bytes), allHeld};
        // The answers with transaction objects need each listed transaction. Where one is missing
        // they stay empty, and writeBlockAnswer reports that instead of serving them. The form
        // with "prevout" is rendered for the current dialect alone, as blockFormFor never picks it
        // in the other.
        if (allHeld) {
            out.withTxs = blockAnswer(bi, header, size, stripped, TxForm::InBlock);
            if (current()) out.withPrevouts = blockAnswer(bi, header, size, stripped, TxForm::InBlockWithPrevout);
        }
        return out;
    }

    std::string accounts() const {
        // A file without "accounts" gets this fixed answer, while an empty "accounts" object gives
        // an empty object.
        if (!f.accounts) return "{\"\":0.00000000}";
        std::string out;
        JsonWriter w(out);
        w.beginObject();
        for (auto field : *f.accounts) {
            w.key(field.key);
            w.amount(toUnits(*asNumber(field.value)));
        }
        w.endObject();
        return out;
    }
};

FixtureChain renderFixture(const ParsedFixture& f, const CheckedFixture& c, Dialect dialect) {
    FixtureChain chain;
    chain.dialect = dialect;
    chain.baseHeight = f.blocks.front().height;
    chain.blockIndex = f.blockIndex;
    chain.unfetchable = c.unfetchable;
    // Blocks are in rising order of height, so the last one is the tip.
    const Renderer r{f, c, dialect, f.blocks.back().height};
    for (const TxEntry& tx : f.txs) chain.txs.emplace(tx.txid, FixtureTx{r.txAnswer(tx, TxForm::Alone), hexString(tx.hex)});
    // Pushed in the order of the file, which keeps the indexes copied from blockIndex valid for
    // the rendered blocks.
    for (std::size_t bi = 0; bi < f.blocks.size(); ++bi) chain.blocks.push_back(r.block(bi));
    chain.accounts = r.accounts();
    return chain;
}

}  // namespace

FixtureLoad loadFixture(const std::string& path, Dialect dialect) {
    FixtureLoad load;
    const std::string file = "fixture " + path;

    simdjson::dom::parser parser;  // holds the document every entry points into
    element root;
    if (auto err = parser.load(path).get(root); err != simdjson::SUCCESS) {
        // A file that cannot be read is told apart from one that is read but malformed; for the
        // latter the parser's own message is added.
        load.error = Error::make(file + ": " + (err == simdjson::IO_ERROR ? "cannot be read" : std::string("is not valid JSON: ") + simdjson::error_message(err)));
        return load;
    }
    object top;
    if (root.get_object().get(top) != simdjson::SUCCESS) {
        load.error = Error::make(file + ": must hold one JSON object");
        return load;
    }
    Problems p;
    ParsedFixture parsed = parseFixture(top, file, p);
    // Must come before the check, which unwraps members on the strength of a parse that met no
    // problem. The test after the check does the same for rendering.
    if (p.any()) {
        load.error = Error::make(p.first);
        return load;
    }
    const CheckedFixture checked = checkFixture(parsed, file, p);
    if (p.any()) {
        load.error = Error::make(p.first);
        return load;
    }
    // Reached just when both passes found nothing, so a load that carries an error has had no
    // chain put in it.
    load.chain = renderFixture(parsed, checked, dialect);
    return load;
}
