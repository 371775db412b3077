#include "chain/nodeAnswers.hpp"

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
    element value;
    if (object[name].get(value) || value.is_null()) return {};
    if (!read(value)) return badMember(what, name, want);
    return {};
}

bool readText(element value, std::string& out) {
    std::string_view s;
    if (value.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

template <class Int>
bool readSigned(element value, Int& out) {
    std::int64_t v = 0;
    if (value.get_int64().get(v)) return false;
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(v);
    return true;
}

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
    Error done() { return std::move(error_); }

private:
    simdjson::dom::object object_;
    std::string_view what_;
    Error error_;
};

Error notObject(std::string_view what) {
    return Error::make(ErrorKind::BadReply, fmt::format("cannot read the {} answer: the result is not an object", what));
}

bool readInput(element value, TxInput& out) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    return Decoding(object, "transaction input")
        .field("txid", "a text", [&](element v) { return readText(v, out.txid); })
        .field("vout", "an unsigned 32-bit integer", [&](element v) { return readUnsigned(v, out.vout); })
        .done()
        .ok();
}

bool readOutput(element value, TxOutput& out) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return false;
    bool ok = Decoding(object, "transaction output")
                  .field("value", "a number", [&](element v) { return readNumber(v, out.value); })
                  .done()
                  .ok();
    element script;
    if (!ok || object["scriptPubKey"].get(script) || script.is_null()) return ok;
    simdjson::dom::object scriptObject;
    if (script.get_object().get(scriptObject)) return false;
    element addresses;
    if (!scriptObject["addresses"].get(addresses) && !addresses.is_null()) return readTextList(addresses, out.addresses);
    element address;
    if (!scriptObject["address"].get(address) && !address.is_null()) {
        out.addresses.emplace_back();
        return readText(address, out.addresses.back());
    }
    return true;
}

// Fails when any of `names` is absent from `result` or null; `result` is an object.
Error requireMembers(element result, std::string_view what, std::initializer_list<std::string_view> names) {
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

}  // namespace

Error decodeBlock(element result, BlockAnswer& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object)) return notObject("block");
    return Decoding(object, "block")
        .field("hash", "a text", [&](element v) { return readText(v, out.hash); })
        .field("confirmations", "an unsigned 64-bit integer", [&](element v) { return readUnsigned(v, out.confirmations); })
        .field("size", "a signed 32-bit integer", [&](element v) { return readSigned(v, out.size); })
        .field("height", "a signed 64-bit integer", [&](element v) { return readSigned(v, out.height); })
        .field("tx", "a list of texts", [&](element v) { return readTextList(v, out.tx); })
        .field("time", "a signed 64-bit integer", [&](element v) { return readSigned(v, out.time); })
        .field("previousblockhash", "a text", [&](element v) { return readText(v, out.previousblockhash); })
        .field("nextblockhash", "a text", [&](element v) { return readText(v, out.nextblockhash); })
        .done();
}

Error decodeTx(element result, TxAnswer& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object)) return notObject("transaction");
    return Decoding(object, "transaction")
        .field("hex", "a text", [&](element v) { return readText(v, out.hex); })
        .field("txid", "a text", [&](element v) { return readText(v, out.txid); })
        .field("hash", "a text", [&](element v) { return readText(v, out.hash); })
        .field("time", "a signed 64-bit integer", [&](element v) { return readSigned(v, out.time); })
        .field("vin", "a list of inputs with a text \"txid\" and an unsigned 32-bit \"vout\"",
               [&](element v) { return readList(v, out.vin, readInput); })
        .field("vout", "a list of outputs with a number \"value\" and texts of addresses",
               [&](element v) { return readList(v, out.vout, readOutput); })
        .done();
}

Error decodeWholeBlock(element result, BlockAnswer& out) {
    Error error = decodeBlock(result, out);
    if (!error.ok()) return error;
    return requireMembers(result, "block", {"hash", "height", "tx"});
}

Error decodeWholeTx(element result, TxAnswer& out) {
    Error error = decodeTx(result, out);
    if (!error.ok()) return error;
    return requireMembers(result, "transaction", {"txid", "vin", "vout"});
}

Result<BlockAnswer> getBlock(NodeClient& client, std::string_view hash) {
    return callNode(client, "getblock", "[" + jsonString(hash) + ",true]", decodeWholeBlock);
}

Result<TxAnswer> getRawTransaction(NodeClient& client, std::string_view txid) {
    return callNode(client, "getrawtransaction", "[" + jsonString(txid) + ",1]", decodeWholeTx);
}

}  // namespace chainflow
