/*
 * Decodes the node's parsed JSON into the fast walk's block and transaction records. A block is
 * read field by field, and each object in its "tx" list goes through the transaction decoder,
 * which in turn reads inputs and outputs. The small readers only report success or failure; the
 * two decoders turn a failure into a BadReply error naming the field. Decoding stops at the first
 * bad field, so a failed call can leave its target partly filled.
 */
#include "chain/fastAnswers.hpp"

#include <limits>

#include <fmt/format.h>

namespace chainflow {

namespace {

using simdjson::dom::element;

Error bad(std::string_view what, std::string_view name, std::string_view want) {
    return Error::make(ErrorKind::BadReply, fmt::format("cannot read the {} answer: \"{}\" is not {}", what, name, want));
}

// `object`'s member `name`, unless it is absent or null.
bool present(simdjson::dom::object object, std::string_view name, element& value) {
    // simdjson's get returns an error code, zero on success, so the leading negation means
    // "found".
    return !object[name].get(value) && !value.is_null();
}

bool text(element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    // Copies the characters, because the view points into the parser's document and does not
    // outlive it.
    out.assign(s);
    return true;
}

// Range check for the narrower fields: for a 32-bit target 2147483647 passes and 2147483648 fails.
// A number written with a fraction, such as 5.0, is no int64 to simdjson and fails too.
template <class Int>
bool signedInt(element v, Int& out) {
    std::int64_t x = 0;
    if (v.get_int64().get(x) || x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max())
        return false;
    out = static_cast<Int>(x);
    return true;
}

bool readOutput(element value, TxOutput& out) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    element v;
    if (present(object, "value", v) && v.get_double().get(out.value)) return false;
    if (!present(object, "scriptPubKey", v)) return true;
    simdjson::dom::object script;
    if (v.get_object().get(script)) return false;
    // A non-null "addresses" list decides alone, even when empty; "address" is looked at only
    // without one. A null entry stays as an empty text, so the entries keep their positions.
    if (present(script, "addresses", v)) {
        simdjson::dom::array list;
        if (v.get_array().get(list)) return false;
        for (element a : list) {
            out.addresses.emplace_back();
            if (!a.is_null() && !text(a, out.addresses.back())) return false;
        }
        return true;
    }
    if (present(script, "address", v)) {
        out.addresses.emplace_back();
        return text(v, out.addresses.back());
    }
    return true;
}

bool readInput(element value, TxInput& in, std::optional<TxOutput>& prevout) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    element v;
    if (present(object, "txid", v) && !text(v, in.txid)) return false;
    if (present(object, "vout", v)) {
        std::uint64_t n = 0;
        // get_uint64 refuses negative numbers, and the bound keeps the cast below from wrapping:
        // 4294967296 would otherwise become output 0.
        if (v.get_uint64().get(n) || n > std::numeric_limits<std::uint32_t>::max()) return false;
        in.vout = static_cast<std::uint32_t>(n);
    }
    if (present(object, "prevout", v)) {
        // Engaged before it is read, so even an empty "prevout" object differs from an absent one.
        prevout.emplace();
        if (!readOutput(v, *prevout)) return false;
    }
    return true;
}

}  // namespace

// Lists are appended to and not cleared first, so `out` must come in fresh.
Error decodeFastTx(element result, FastTx& out) {
    constexpr std::string_view what = "transaction";
    simdjson::dom::object object;
    if (result.get_object().get(object))
        return Error::make(ErrorKind::BadReply, "cannot read the transaction answer: the result is not an object");
    element v;
    TxAnswer& tx = out.tx;
    if (present(object, "hex", v) && !text(v, tx.hex)) return bad(what, "hex", "a text");
    if (present(object, "txid", v) && !text(v, tx.txid)) return bad(what, "txid", "a text");
    if (present(object, "hash", v) && !text(v, tx.hash)) return bad(what, "hash", "a text");
    if (present(object, "time", v)) {
        if (!signedInt(v, tx.time)) return bad(what, "time", "a signed 64-bit integer");
        // Tells a given time of 0 from a missing one, which leaves the same value in the field.
        out.timeGiven = true;
    }
    if (present(object, "vin", v)) {
        constexpr std::string_view want = "a list of inputs with a text \"txid\" and an unsigned 32-bit \"vout\"";
        simdjson::dom::array list;
        if (v.get_array().get(list)) return bad(what, "vin", want);
        for (element item : list) {
            tx.vin.emplace_back();
            // Grows with `vin` even for a null input, so prevout[i] belongs to vin[i].
            out.prevout.emplace_back();
            if (!item.is_null() && !readInput(item, tx.vin.back(), out.prevout.back())) return bad(what, "vin", want);
        }
    }
    if (present(object, "vout", v)) {
        constexpr std::string_view want = "a list of outputs with a number \"value\" and texts of addresses";
        simdjson::dom::array list;
        if (v.get_array().get(list)) return bad(what, "vout", want);
        for (element item : list) {
            tx.vout.emplace_back();
            if (!item.is_null() && !readOutput(item, tx.vout.back())) return bad(what, "vout", want);
        }
    }
    return {};
}

Error decodeFastBlock(element result, FastBlock& out) {
    constexpr std::string_view what = "block";
    simdjson::dom::object object;
    if (result.get_object().get(object))
        return Error::make(ErrorKind::BadReply, "cannot read the block answer: the result is not an object");
    element v;
    BlockAnswer& b = out.block;
    if (present(object, "hash", v) && !text(v, b.hash)) return bad(what, "hash", "a text");
    if (present(object, "confirmations", v)) {
        // -1 is let through and -2 is refused. The signed field keeps the -1, while the unsigned
        // one in the block answer gets 0 instead of a huge wrapped number.
        if (!signedInt(v, out.confirmations) || out.confirmations < -1) return bad(what, "confirmations", "an integer");
        b.confirmations = out.confirmations < 0 ? 0 : static_cast<std::uint64_t>(out.confirmations);
    }
    if (present(object, "size", v) && !signedInt(v, b.size)) return bad(what, "size", "a signed 32-bit integer");
    if (present(object, "height", v) && !signedInt(v, b.height)) return bad(what, "height", "a signed 64-bit integer");
    if (present(object, "time", v) && !signedInt(v, b.time)) return bad(what, "time", "a signed 64-bit integer");
    if (present(object, "previousblockhash", v) && !text(v, b.previousblockhash))
        return bad(what, "previousblockhash", "a text");
    if (present(object, "nextblockhash", v) && !text(v, b.nextblockhash)) return bad(what, "nextblockhash", "a text");
    if (present(object, "tx", v)) {
        simdjson::dom::array list;
        if (v.get_array().get(list)) return bad(what, "tx", "a list of texts");
        for (element item : list) {
            b.tx.emplace_back();
            // A null entry keeps its empty id; in a list of objects the size check below then
            // refuses the block.
            if (item.is_null()) continue;
            if (item.is_object()) {
                out.withTransactions = true;
                out.txs.emplace_back();
                if (Error e = decodeFastTx(item, out.txs.back()); !e.ok()) return e;
                // Copies the id out, so code that goes by ids works the same at every verbosity.
                b.tx.back() = out.txs.back().tx.txid;
            } else if (!text(item, b.tx.back())) {
                return bad(what, "tx", "a list of texts");
            }
        }
        // Holds txs[i] and tx[i] to the same transaction: three entries of which two are objects
        // give 2 against 3 and fail. A list of ids alone leaves the flag unset and skips this.
        if (out.withTransactions && out.txs.size() != b.tx.size())
            return bad(what, "tx", "a list of transaction objects");
    }
    return {};
}

}  // namespace chainflow
