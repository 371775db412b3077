/*
 * Looks up RPC methods and runs them against a chain. findMethod picks a row of a constant table
 * by name and dialect; callMethod turns the JSON params into a positional list, checks its length
 * against that row and calls the row's body. Each body checks the types and values of the
 * parameters it uses, then has its answer written through the JsonWriter. Errors travel back as a
 * returned RpcError, and an empty optional means success. Nothing here changes between calls: the
 * table and the absent-parameter placeholder are constants.
 */
#include "rpcMethods.hpp"

#include <array>
#include <cmath>

using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

constexpr const char* kNoSuchTx = "No such mempool or blockchain transaction. Use gettransaction for wallet transactions.";
// Shares code -5 with kNoSuchTx, so only the text tells a client which of the two cases it hit.
constexpr const char* kGenesisCoinbase =
    "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved";

// Folds a parameter that was not sent and an explicit JSON null into one case, so that optional
// parameters keep their defaults for both.
bool isNull(const std::optional<element>& e) { return !e || e->is_null(); }

// Gives a reference in both cases, so the placeholder has to be static: a local one would be gone
// by the time the caller reads it. Callers can ask for any index without checking the count first.
const std::optional<element>& param(const Params& params, std::size_t i) {
    static const std::optional<element> kAbsent;
    return i < params.size() ? params[i] : kAbsent;
}

bool isNumber(element e) {
    return e.type() == element_type::INT64 || e.type() == element_type::UINT64 || e.type() == element_type::DOUBLE;
}

// A JSON number as a 32-bit integer, as the node's get_int() reads it.
std::optional<RpcError> readInt(element e, int& out) {
    if (!isNumber(e)) return RpcError{kRpcMiscError, "JSON value is not an integer as expected"};
    // simdjson reports UINT64 only for values above the int64 range, so those can go straight to
    // the range error. Doubles go there too: 1.0 is a number but is refused as out of range.
    if (e.type() == element_type::INT64) {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v >= INT32_MIN && v <= INT32_MAX) {
            out = static_cast<int>(v);
            return std::nullopt;
        }
    }
    return RpcError{kRpcMiscError, "JSON integer out of range"};
}

// Up to 64 hex digits, either case, with an optional "0x"; fewer digits are
// leading zeros. Anything else names no block.
std::optional<Hash32> readLenientHash(std::string_view text) {
    // The prefix goes before the length is checked, so "0x" with 64 digits still fits, while "0x"
    // alone becomes empty and is refused. "0x1f" ends up as 62 zeros followed by "1f".
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string padded(64 - text.size(), '0');
    padded += text;
    return parseHash(padded);
}

// The node's ParseHashV: a string of 64 hex digits, or error -8. A current
// node names the length first, and the text with it.
std::optional<RpcError> readStrictHash(const std::optional<element>& e, std::string_view name, Dialect dialect, Hash32& out) {
    std::string_view text;
    // A missing, null or non-string parameter leaves the text empty, which both branches below
    // turn into an error: the length message with "not 0" in the current dialect, the hexadecimal
    // message in 0.16.
    if (e && e->type() == element_type::STRING) text = e->get_string().value_unsafe();
    if (dialect == Dialect::Current) {
        if (auto hash = parseHash(text)) {
            out = *hash;
            return std::nullopt;
        }
        // Reached only when parsing failed, so text of the right length must hold something other
        // than hex digits.
        if (text.size() != 64) {
            return RpcError{kRpcInvalidParameter, std::string(name) + " must be of length 64 (not " + std::to_string(text.size()) +
                                                      ", for '" + std::string(text) + "')"};
        }
        return RpcError{kRpcInvalidParameter, std::string(name) + " must be hexadecimal string (not '" + std::string(text) + "')"};
    }
    // 0.16 checks the digits before the length, the reverse of the current order: "xyz" is
    // reported as not hexadecimal here, but as having length 3 above.
    if (text.empty() || !isHexText(text)) {
        return RpcError{kRpcInvalidParameter, std::string(name) + " must be hexadecimal string (not '" + std::string(text) + "')"};
    }
    if (text.size() != 64) {
        return RpcError{kRpcInvalidParameter,
                        std::string(name) + " must be of length 64 (not " + std::to_string(text.size()) + ")"};
    }
    // Dereferenced without a check because the two tests above leave just 64 hex digits; loosening
    // either one would break this.
    out = *parseHash(text);
    return std::nullopt;
}

// Verbosity is checked before the hash text is read, so a request with both wrong gets the
// verbosity error. Only the current dialect is strict about the hash; in 0.16 malformed text gives
// "Block not found", like an unknown block.
std::optional<RpcError> GetBlock(const Chain& chain, const Params& params, JsonWriter& result) {
    const auto& hashParam = param(params, 0);
    if (!hashParam || hashParam->type() != element_type::STRING) {
        return RpcError{kRpcMiscError, "JSON value is not a string as expected"};
    }
    int verbosity = 1;
    if (const auto& v = param(params, 1); !isNull(v)) {
        if (isNumber(*v)) {
            if (auto err = readInt(*v, verbosity)) return err;
        } else if (v->type() == element_type::BOOL) {
            // Booleans map onto the two lowest levels: false is 0, and true is 1, the same as
            // leaving the parameter out.
            verbosity = v->get_bool().value_unsafe() ? 1 : 0;
        } else {
            return RpcError{kRpcMiscError, "JSON value is not a boolean as expected"};
        }
    }
    Hash32 hash;
    if (dialectOf(chain) == Dialect::Current) {
        if (auto err = readStrictHash(hashParam, "blockhash", Dialect::Current, hash)) return err;
    } else if (auto lenient = readLenientHash(hashParam->get_string().value_unsafe())) {
        hash = *lenient;
    } else {
        return RpcError{kRpcInvalidAddressOrKey, "Block not found"};
    }
    switch (writeBlockAnswer(chain, hash, verbosity, result)) {
        case BlockLookup::Found: return std::nullopt;
        case BlockLookup::NotFound: return RpcError{kRpcInvalidAddressOrKey, "Block not found"};
        case BlockLookup::TransactionsMissing: return RpcError{kRpcMiscError, "Block not available (pruned data)"};
    }
    return std::nullopt;
}

// The txid is read strictly in both dialects, unlike the block hash in GetBlock, and before the
// type of the second parameter is looked at.
std::optional<RpcError> GetRawTransaction(const Chain& chain, const Params& params, JsonWriter& result) {
    Hash32 txid;
    if (auto err = readStrictHash(param(params, 0), "parameter 1", dialectOf(chain), txid)) return err;
    bool verbose = false;
    if (const auto& v = param(params, 1); !isNull(v)) {
        if (isNumber(*v)) {
            // get_double also converts integer elements, so one call covers the three number
            // types. Any value but zero asks for the verbose form, 2 and 0.5 included.
            verbose = v->get_double().value_unsafe() != 0;
        } else if (v->type() == element_type::BOOL) {
            verbose = v->get_bool().value_unsafe();
        } else {
            return RpcError{kRpcTypeError, "Invalid type provided. Verbose parameter must be a boolean."};
        }
    }
    switch (writeTxAnswer(chain, txid, verbose ? AnswerForm::Verbose : AnswerForm::Hex, result)) {
        case TxLookup::Found: return std::nullopt;
        case TxLookup::NotFound: return RpcError{kRpcInvalidAddressOrKey, kNoSuchTx};
        case TxLookup::GenesisCoinbase: return RpcError{kRpcInvalidAddressOrKey, kGenesisCoinbase};
    }
    return std::nullopt;
}

std::optional<RpcError> GetBlockCount(const Chain& chain, const Params&, JsonWriter& result) {
    result.int64(tipOf(chain));
    return std::nullopt;
}

std::optional<RpcError> GetBestBlockHash(const Chain& chain, const Params&, JsonWriter& result) {
    // The lookup is dereferenced unchecked, which relies on tipOf giving a height that has a hash.
    result.hash(*blockHashAtHeight(chain, tipOf(chain)));
    return std::nullopt;
}

std::optional<RpcError> GetBlockHash(const Chain& chain, const Params& params, JsonWriter& result) {
    const auto& h = param(params, 0);
    int height = 0;
    if (!h) return RpcError{kRpcMiscError, "JSON value is not an integer as expected"};
    if (auto err = readInt(*h, height)) return err;
    // readInt lets any 32-bit value through, negative ones too; it is the empty result here that
    // becomes the range error.
    const auto hash = blockHashAtHeight(chain, height);
    if (!hash) return RpcError{kRpcInvalidParameter, "Block height out of range"};
    result.hash(*hash);
    return std::nullopt;
}

// Accepts up to two parameters, as its table row allows, but the answer does not depend on them.
std::optional<RpcError> ListAccounts(const Chain& chain, const Params&, JsonWriter& result) {
    writeAccountsAnswer(chain, result);
    return std::nullopt;
}

// Position in these lists is the index the bodies pass to param, so reordering names would
// silently swap parameters given by name. Each list is also as long as its row's maxParams.
constexpr std::string_view kGetBlockArgs[] = {"blockhash", "verbosity"};
constexpr std::string_view kGetRawTransactionArgs[] = {"txid", "verbose"};
constexpr std::string_view kGetBlockHashArgs[] = {"height"};
constexpr std::string_view kListAccountsArgs[] = {"minconf", "include_watchonly"};

// The spans point at the constant arrays above, which outlive every use of a row. inCurrentDialect
// defaults to true, so just a method that is gone from current nodes needs to set it.
const Method kMethods[] = {
    {.name = "getblock", .argNames = kGetBlockArgs, .minParams = 1, .maxParams = 2,
     .usage = "getblock \"blockhash\" ( verbosity )", .body = GetBlock},
    {.name = "getrawtransaction", .argNames = kGetRawTransactionArgs, .minParams = 1, .maxParams = 2,
     .usage = "getrawtransaction \"txid\" ( verbose )", .body = GetRawTransaction},
    {.name = "getblockcount", .argNames = {}, .minParams = 0, .maxParams = 0, .usage = "getblockcount", .body = GetBlockCount},
    {.name = "getbestblockhash", .argNames = {}, .minParams = 0, .maxParams = 0, .usage = "getbestblockhash",
     .body = GetBestBlockHash},
    {.name = "getblockhash", .argNames = kGetBlockHashArgs, .minParams = 1, .maxParams = 1, .usage = "getblockhash height",
     .body = GetBlockHash},
    {.name = "listaccounts", .argNames = kListAccountsArgs, .minParams = 0, .maxParams = 2,
     .usage = "listaccounts ( minconf include_watchonly )", .body = ListAccounts, .inCurrentDialect = false},
};

}  // namespace

// Matches the exact, case-sensitive name. The pointer refers to the constant table, so it stays
// valid and the caller owns nothing. In the current dialect "listaccounts" is skipped and gives
// nullptr.
const Method* findMethod(std::string_view name, Dialect dialect) {
    for (const Method& m : kMethods) {
        if (m.name == name && (dialect == Dialect::V0_16 || m.inCurrentDialect)) return &m;
    }
    return nullptr;
}

std::optional<RpcError> callMethod(const Method& method, const Chain& chain, std::optional<element> params,
                                   JsonWriter& result) {
    // Stays empty when params are absent, so a method with minParams 0 still runs.
    Params positional;
    if (params && params->type() == element_type::ARRAY) {
        const simdjson::dom::array items = params->get_array().value_unsafe();
        // Nulls in an array are kept and counted: [null] is one parameter too many for
        // getblockcount.
        for (element e : items) positional.emplace_back(e);
    } else if (params && params->type() == element_type::OBJECT) {
        // Starts with every slot absent, since the fields can come in any order and may leave
        // gaps. For getblock, {"verbosity": 2} gives an absent first slot and 2 in the second; the
        // count of 2 passes, and GetBlock itself then reports the missing hash.
        positional.resize(method.argNames.size());
        const simdjson::dom::object fields = params->get_object().value_unsafe();
        for (auto field : fields) {
            std::size_t at = 0;
            while (at < method.argNames.size() && method.argNames[at] != field.key) ++at;
            // Unknown names are refused before the count is checked, so a misspelt name gets this
            // message and not the usage text.
            if (at == method.argNames.size()) {
                return RpcError{kRpcInvalidParameter, "Unknown named parameter " + std::string(field.key)};
            }
            // A name given twice is not an error: the later value replaces the earlier one.
            positional[at] = field.value;
        }
        while (!positional.empty() && isNull(positional.back())) positional.pop_back();
    }
    // The bounds are inclusive, and the usage text is the whole message for too few as well as too
    // many.
    if (positional.size() < method.minParams || positional.size() > method.maxParams) {
        return RpcError{kRpcMiscError, std::string(method.usage)};
    }
    return method.body(chain, positional, result);
}
