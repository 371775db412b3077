/*
 * Makes single JSON-RPC calls and turns their replies into values or errors. A call builds the
 * request body, posts it under one deadline, parses the reply, looks for an RPC error and then
 * hands the "result" to the caller's reader while the parser is still alive. The account and block
 * count calls supply such readers through callNode. The quoting functions make reply text and
 * account names printable for error messages.
 */
#include "chain/nodeClient.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "chain/nodeHttp.hpp"

namespace chainflow {

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    static constexpr char kHex[] = "0123456789abcdef";
    auto hexByte = [&](unsigned char c) {
        // High four bits first, then the low four: 0x1b becomes \x1b.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7f) hexByte(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A valid multi-byte sequence is kept; any other byte is written as \xHH.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        // The length test comes before the loop, so a sequence cut off by the end of the text is
        // never read past it.
        bool valid = len > 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // These four bounds on the second byte refuse what the bit pattern alone lets through:
        // overlong forms after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
        if (valid && len == 3 && c == 0xE0) valid = static_cast<unsigned char>(s[i + 1]) >= 0xA0;
        if (valid && len == 3 && c == 0xED) valid = static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (valid && len == 4 && c == 0xF0) valid = static_cast<unsigned char>(s[i + 1]) >= 0x90;
        if (valid && len == 4 && c == 0xF4) valid = static_cast<unsigned char>(s[i + 1]) < 0x90;
        if (!valid) {
            hexByte(c);
            // Moves on by one byte, not by `len`, so a valid character right after a broken lead
            // byte is still kept.
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

std::string quoteExcerpt(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return quoteText(s);
    std::size_t cut = maxBytes;
    // Back to the first byte of a sequence, so a character is not split into \xHH escapes.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    return fmt::format("{} ... ({} bytes)", quoteText(s.substr(0, cut)), s.size());
}

Error NodeClient::call(std::string_view method, std::string_view paramsJson, const ReadResult& read) {
    std::string body;
    // The id is used up even when the post fails, so a later call never repeats it.
    appendRpcCall(body, method, paramsJson, nextId_++);
    NodeExchange posted = connection_.post(method, body, callDeadline(connection_.settings()));
    if (!posted.error.ok()) return std::move(posted.error);
    const NodeReply& http = posted.reply;
    // The HTTP status is not tested here; it appears in this text when the body is no JSON-RPC
    // reply. An RPC error in a readable body is reported as such, whatever the status.
    auto notReply = [&] {
        return Error::make(ErrorKind::BadReply,
                           fmt::format("status code: {}, response: {}", http.status, quoteExcerpt(http.body)));
    };
    // Owns the memory behind every element below, so `read` must copy whatever it wants to keep.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser.parse(http.body).get(root) || root.get_object().get(object)) return notReply();
    RpcErrorRead rpcError = readRpcError(object);
    if (rpcError.shape == RpcErrorRead::Shape::Malformed) return notReply();
    if (rpcError.shape == RpcErrorRead::Shape::Present) return std::move(rpcError.error);
    // A default element cannot be looked at, so a missing "result" fails the
    // call the way decoding an empty result does.
    simdjson::dom::element result;
    if (object["result"].get(result)) return Error::make(ErrorKind::BadReply, "unexpected end of JSON input");
    return read(result);
}

namespace {

Error decodeAccounts(simdjson::dom::element result, Accounts& out) {
    simdjson::dom::object object;
    if (result.get_object().get(object))
        return Error::make(ErrorKind::BadReply, "json: cannot read the accounts: the result is not an object");
    for (auto [name, value] : object) {
        double coins = 0;
        if (value.get_double().get(coins))
            return Error::make(ErrorKind::BadReply,
                               fmt::format("json: the amount of account {} is not a number", quoteText(name)));
        const double units = coins * 1e8;
        // Keeps llround within int64, whose limit is about 9.22e18, for negative amounts too.
        if (!std::isfinite(units) || std::fabs(units) >= 9.2e18)
            return Error::make(ErrorKind::BadReply, "invalid bitcoin amount");
        // Rounds to the nearest unit, since a decimal fraction times 1e8 may land just beside the
        // whole number. A name that occurs twice keeps its last amount.
        out[std::string(name)] = std::llround(units);
    }
    return {};
}

Error decodeBlockCount(simdjson::dom::element result, std::int64_t& out) {
    if (result.get_int64().get(out))
        return Error::make(ErrorKind::BadReply, "json: cannot read the block count: the result is not an integer");
    return {};
}

}  // namespace

Result<Accounts> listAccounts(NodeClient& client) { return callNode(client, "listaccounts", "[]", decodeAccounts); }

Result<std::int64_t> getBlockCount(NodeClient& client) {
    return callNode(client, "getblockcount", "[]", decodeBlockCount);
}

std::string amountText(std::int64_t units) {
    const double coins = static_cast<double>(units) / 1e8;
    char buf[400];
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // 123000000 gives "1.23 BTC". An int64 amount is below 1e11 coins, so the buffer is ample.
    auto res = std::to_chars(buf, buf + sizeof buf, coins, std::chars_format::fixed);
    return std::string(buf, res.ptr) + " BTC";
}

}  // namespace chainflow
