/*
 * Decodes parsed JSON results into block and transaction records in two passes. The first reads
 * members through a chain of field steps that stops at the first error and lets absent or null
 * members pass; the second, under wholeRecords, refuses a result that lacks a member its record
 * needs. Blocks and lone transactions share decodeTxMembers, so a transaction is read alike in
 * either place. The standard calls go through callNode to the same decoders under kStandardRules
 * and keep just the plain record.
 */
#include "chain/nodeAnswers.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "base/jsonString.hpp"

namespace chainflow {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

Error badMember(std::string_view what, std::string_view name, std::string_view want) {
    return Error::make(ErrorKind::BadReply, fmt::format("cannot read the {} answer: \"{}\" is not {}", what, name, want));
}

// Reads member `name` of `object` with `read`, unless it is absent or null.
template <class Read>
Error member(simdjson::dom::object object, std::string_view what, std::string_view name, std::string_view want,
             Read read) {
    // simdjson's get() returns an error code, so true means the lookup failed. Such a member
    // counts as absent: `read` is not run and the field keeps its initial value.
    element value;
    if (object[name].get(value) || value.is_null()) return {};
    if (!read(value)) return badMember(what, name, want);
    return {};
}

bool readText(element value, std::string& out) {
    std::string_view s;
    if (value.get_string().get(s)) return false;
    // Copies the text, because the view points into memory owned by the parser.
    out.assign(s);
    return true;
}

// Reads at 64 bits first, then checks the range of Int, so the cast cannot change the value. For a
// 32-bit field 2147483648 is refused, not wrapped to a negative number. `out` is written on
// success alone.
template <class Int>
bool readSigned(element value, Int& out) {
    std::int64_t v = 0;
    if (value.get_int64().get(v)) return false;
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(v);
    return true;
}

// As readSigned, for unsigned fields: get_uint64 already refuses a negative number, so just the
// upper bound is left to check. For a 32-bit field 4294967296 is refused.
template <class Int>
bool readUnsigned(element value, Int& out) {
    std::uint64_t v = 0;
    if (value.get_uint64().get(v)) return false;
    if (v > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(v);
    return true;
}

bool readNumber(element value, double& out) { return !value.get_double().get(out); }

// An array whose elements are each read with `read`; null elements stay empty.
template <class T, class Read>
bool readList(element value, std::vector<T>& out, Read read) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) return false;
    for (element item : array) {
        // The slot is added before the null check, so positions in the list match those in the
        // JSON. An input names the output it spends by position, so dropping a null would shift
        // the later ones.
        out.emplace_back();
        if (!item.is_null() && !read(item, out.back())) return false;
    }
    return true;
}

bool readTextList(element value, std::vector<std::string>& out) { return readList(value, out, readText); }

// Each step runs only while the ones before it succeeded.
class Decoding {
public:
    Decoding(simdjson::dom::object object, std::string_view what) : object_(object), what_(what) {}
    template <class Read>
    Decoding& field(std::string_view name, std::string_view want, Read read) {
        if (error_.ok()) error_ = member(object_, what_, name, want, read);
        return *this;
    }
    // Moves the error out, so it ends the chain and is called once.
    Error done() { return std::move(error_); }

private:
    simdjson::dom::object object_;
    std::string_view what_;
    Error error_;
};

Error notObject(std::string_view what) {
    return Error::make(ErrorKind::BadReply, fmt::format("cannot read the {} answer: the result is not an object", what));
}

// Reads an output; false when it is not one.
bool readOutput(element value, TxOutput& out) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    // The inner message is dropped here: the caller gets a bool, and its own message names the
    // whole "vout" or "vin" list.
    bool ok = Decoding(object, "transaction output")
                  .field("value", "a number", [&](element v) { return readNumber(v, out.value); })
                  .done()
                  .ok();
    element script;
    if (!ok || object["scriptPubKey"].get(script) || script.is_null()) return ok;
    simdjson::dom::object scriptObject;
    if (script.get_object().get(scriptObject)) return false;
    element addresses;
    // The list wins over a lone "address" whenever it is present and not null. A list of the wrong
    // type fails the output and does not fall back to "address".
    if (!scriptObject["addresses"].get(addresses) && !addresses.is_null()) return readTextList(addresses, out.addresses);
    element address;
    if (!scriptObject["address"].get(address) && !address.is_null()) {
        out.addresses.emplace_back();
        return readText(address, out.addresses.back());
    }
    return true;
}

// Reads an input, and its "prevout" when the rules ask for it.
bool readInput(element value, const AnswerRules& rules, TxInput& out, std::optional<TxOutput>& prevout) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    // A coinbase input carries no "txid", which passes here and leaves the text empty.
    const bool ok = Decoding(object, "transaction input")
                        .field("txid", "a text", [&](element v) { return readText(v, out.txid); })
                        .field("vout", "an unsigned 32-bit integer", [&](element v) { return readUnsigned(v, out.vout); })
                        .done()
                        .ok();
    if (!ok || !rules.prevout) return ok;
    element spent;
    // Without a "prevout" the optional stays unset, which differs from a spent output that was
    // given but has no addresses.
    if (object["prevout"].get(spent) || spent.is_null()) return true;
    prevout.emplace();
    return readOutput(spent, *prevout);
}

bool readInputs(element value, const AnswerRules& rules, FastTx& out) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) return false;
    for (element item : array) {
        // Both lists grow together, also for a null input or when the rules leave "prevout"
        // unread, so prevout[i] always belongs to vin[i].
        out.tx.vin.emplace_back();
        out.prevout.emplace_back();
        if (!item.is_null() && !readInput(item, rules, out.tx.vin.back(), out.prevout.back())) return false;
    }
    return true;
}

// "confirmations": unsigned, or -1 for a block off the main chain when the rules take it.
bool readConfirmations(element value, const AnswerRules& rules, FastBlock& out) {
    // The unsigned reading is tried first and fills both counts. The signed copy is capped at the
    // largest int64, so a huge count cannot turn negative and look like the -1 mark.
    if (readUnsigned(value, out.block.confirmations)) {
        out.confirmations = static_cast<std::int64_t>(
            std::min<std::uint64_t>(out.block.confirmations, std::numeric_limits<std::int64_t>::max()));
        return true;
    }
    std::int64_t v = 0;
    if (!rules.offMainChain || value.get_int64().get(v) || v != -1) return false;
    // Just the signed count carries the mark; the unsigned one in the block record stays 0.
    out.confirmations = -1;
    return true;
}

// Declared ahead of its definition because readBlockTxs needs it to decode the transactions listed
// in a block.
Error decodeTxMembers(element result, const AnswerRules& rules, FastTx& out);

// "tx": ids, or where the rules allow them transaction objects, whose own
// decoding error goes to `txError`; their members are required later.
bool readBlockTxs(element value, const AnswerRules& rules, FastBlock& out, std::vector<element>& objects,
                  Error& txError) {
    if (!rules.transactionObjects) return readTextList(value, out.block.tx);
    simdjson::dom::array array;
    if (value.get_array().get(array)) return false;
    for (element item : array) {
        // Every element gets an id slot, but only an object gets an entry in `txs` and `objects`.
        // decodeBlockAnswer compares the two sizes to detect a list that mixes objects with ids or
        // nulls.
        out.block.tx.emplace_back();
        if (item.is_null()) continue;
        if (item.is_object()) {
            out.withTransactions = true;
            out.txs.emplace_back();
            objects.push_back(item);
            txError = decodeTxMembers(item, rules, out.txs.back());
            // Returns true although decoding failed: false would make the "tx" step report a
            // general type error, while `txError` names the exact member. The caller must
            // therefore check `txError` itself.
            if (!txError.ok()) return true;
            out.block.tx.back() = out.txs.back().tx.txid;
        } else if (!readText(item, out.block.tx.back())) {
            return false;
        }
    }
    return true;
}

// Fails when any of `names` is absent from `result` or null; `result` is an object.
Error requireMembers(element result, std::string_view what, std::initializer_list<std::string_view> names) {
    // Collects all missing names before failing. A block without "hash" and "tx" gives: it has no
    // "hash", "tx".
    std::string missing;
    std::size_t count = 0;
    for (std::string_view name : names) {
        element value;
        if (!result[name].get(value) && !value.is_null()) continue;
        if (count++) missing += ", ";
        missing += fmt::format("\"{}\"", name);
    }
    if (!count) return {};
    return Error::make(ErrorKind::BadReply, fmt::format("cannot read the {} answer: it has no {}", what, missing));
}

Error requireTxMembers(element result) { return requireMembers(result, "transaction", {"txid", "vin", "vout"}); }

Error decodeTxMembers(element result, const AnswerRules& rules, FastTx& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object)) return notObject("transaction");
    TxAnswer& t = out.tx;
    return Decoding(object, "transaction")
        .field("hex", "a text", [&](element v) { return readText(v, t.hex); })
        .field("txid", "a text", [&](element v) { return readText(v, t.txid); })
        .field("hash", "a text", [&](element v) { return readText(v, t.hash); })
        .field("time", "a signed 64-bit integer",
               [&](element v) {
                   // This step runs only for a "time" that is present and not null, so timeGiven
                   // stays false otherwise. That tells a missing time from a real 0, which
                   // decodeBlockAnswer needs when it fills in the block's time.
                   out.timeGiven = readSigned(v, t.time);
                   return out.timeGiven;
               })
        .field("vin", "a list of inputs with a text \"txid\" and an unsigned 32-bit \"vout\"",
               [&](element v) { return readInputs(v, rules, out); })
        .field("vout", "a list of outputs with a number \"value\" and texts of addresses",
               [&](element v) { return readList(v, t.vout, readOutput); })
        .done();
}

}  // namespace

AnswerRules fastBlockRules(std::int64_t verbosity) {
    // Transaction objects are allowed at every verbosity, since a plain list of ids is still read
    // as texts under this rule. "prevout" is read from 3 up.
    return AnswerRules{.wholeRecords = true,
                       .transactionObjects = true,
                       .prevout = verbosity >= 3,
                       .offMainChain = true,
                       .blockTime = true};
}

// Decodes in a fixed order, which decides the error reported when several things are wrong:
// members up to "tx", then the listed transactions, then the times and neighbour hashes, and
// missing members last. On failure `out` may be partly filled.
Error decodeBlockAnswer(element result, const AnswerRules& rules, FastBlock& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object)) return notObject("block");
    BlockAnswer& b = out.block;
    // Keeps the JSON of each listed transaction, in block order, for the check of required members
    // at the end. The elements refer to the parsed document, which must outlive this call.
    std::vector<element> objects;
    Error txError;
    Error error =
        Decoding(object, "block")
            .field("hash", "a text", [&](element v) { return readText(v, b.hash); })
            .field("confirmations", rules.offMainChain ? "an unsigned 64-bit integer or -1" : "an unsigned 64-bit integer",
                   [&](element v) { return readConfirmations(v, rules, out); })
            .field("size", "a signed 32-bit integer", [&](element v) { return readSigned(v, b.size); })
            .field("height", "a signed 64-bit integer", [&](element v) { return readSigned(v, b.height); })
            .field("tx", "a list of texts", [&](element v) { return readBlockTxs(v, rules, out, objects, txError); })
            .done();
    if (error.ok()) error = std::move(txError);
    if (!error.ok()) return error;
    // With three entries in "tx" of which two are objects, the sizes are 2 and 3 and the block is
    // refused. Past this point txs[i] matches tx[i] whenever the block came with transactions.
    if (out.withTransactions && out.txs.size() != b.tx.size()) return badMember("block", "tx", "a list of transaction objects");
    error = Decoding(object, "block")
                .field("time", "a signed 64-bit integer", [&](element v) { return readSigned(v, b.time); })
                .field("previousblockhash", "a text", [&](element v) { return readText(v, b.previousblockhash); })
                .field("nextblockhash", "a text", [&](element v) { return readText(v, b.nextblockhash); })
                .done();
    if (!error.ok()) return error;
    // Has to follow the second chain, which reads b.time. timeGiven stays false, so it still tells
    // that the answer itself had no time.
    if (rules.blockTime)
        for (FastTx& t : out.txs)
            if (!t.timeGiven) t.tx.time = b.time;
    if (!rules.wholeRecords) return {};
    error = requireMembers(result, "block", {"hash", "height", "tx"});
    // Stops at the first incomplete transaction, whose missing members make up the message.
    for (std::size_t i = 0; i < objects.size() && error.ok(); ++i) error = requireTxMembers(objects[i]);
    return error;
}

Error decodeTxAnswer(element result, const AnswerRules& rules, FastTx& out) {
    Error error = decodeTxMembers(result, rules, out);
    if (!error.ok() || !rules.wholeRecords) return error;
    return requireTxMembers(result);
}

Error decodeBlock(element result, const AnswerRules& rules, BlockAnswer& out) {
    FastBlock block;
    Error error = decodeBlockAnswer(result, rules, block);
    // Moved out even on failure, so `out` may then hold a partial record; callNode drops it in
    // that case.
    out = std::move(block.block);
    return error;
}

Error decodeTx(element result, const AnswerRules& rules, TxAnswer& out) {
    FastTx tx;
    Error error = decodeTxAnswer(result, rules, tx);
    out = std::move(tx.tx);
    return error;
}

namespace {

// callNode takes a plain function pointer with two parameters, so these wrappers fix the rules
// that decodeBlock and decodeTx take as a third.
Error decodeStandardBlock(element result, BlockAnswer& out) { return decodeBlock(result, kStandardRules, out); }
Error decodeStandardTx(element result, TxAnswer& out) { return decodeTx(result, kStandardRules, out); }

// `verbosity` is inserted as it stands and must itself be valid JSON, such as true or 1; the hash
// is written as a JSON string.
std::string hashParams(std::string_view hash, std::string_view verbosity) {
    std::string params = "[";
    appendJsonString(params, hash);
    params += ',';
    params += verbosity;
    params += ']';
    return params;
}

}  // namespace

Result<BlockAnswer> getBlock(NodeClient& client, std::string_view hash) {
    return callNode(client, "getblock", hashParams(hash, "true"), decodeStandardBlock);
}

Result<TxAnswer> getRawTransaction(NodeClient& client, std::string_view txid) {
    return callNode(client, "getrawtransaction", hashParams(txid, "1"), decodeStandardTx);
}

}  // namespace chainflow
