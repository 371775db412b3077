// The detail endpoints: one transaction with its edges, one block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/decodedTransaction.hpp"
#include "api/explorerModels.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

namespace {

// Applies to each of the three lists of a transaction separately, not to their total.
constexpr std::int64_t kDetailLimit = 10000;
constexpr std::string_view kNull = "null\n";
constexpr std::size_t kMaxHeightDigits = 18;  // every such number fits a signed 64-bit height

// `text` in lower case when it is 64 hexadecimal digits (either case), as the
// node writes hashes; none otherwise.
std::optional<std::string> hashText(std::string_view text) {
    // The length alone keeps hashes and heights apart, since a height has at most 18 digits.
    if (text.size() != 64) return std::nullopt;
    std::string lower(text);
    for (char& c : lower) {
        // The lookup compares for equality, so a hash typed in upper case would find nothing if it
        // were not lowered here.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return lower;
}

// A whole number written in decimal digits alone; none otherwise.
std::optional<std::int64_t> heightText(std::string_view text) {
    // Without the first test an empty text would read as height 0; the second keeps the sum below
    // from overflowing.
    if (text.empty() || text.size() > kMaxHeightDigits) return std::nullopt;
    std::int64_t height = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "120" goes through 1 and 12 to 120; leading zeros are accepted, so "012" is height 12.
        height = height * 10 + (c - '0');
    }
    return height;
}

// Makes an empty list no list at all, so a list that is present has at least one record.
template <class Record>
MaybeList<Record> nullWhenEmpty(std::vector<Record> records) {
    if (records.empty()) return std::nullopt;
    return records;
}

}  // namespace

void Tx(const ApiContext& api, Response& w, const Request& r) {
    // The filter comes before any read; when it returns true the request goes no further.
    if (ipFilter(api.clients, w, r)) return;
    const std::optional<std::string> txid = hashText(r.var("txid"));
    if (!txid) {
        w.write(kNull);
        return;
    }
    const FindOptions options{.limit = kDetailLimit};
    const ChainStore& store = *api.store;
    TxDetailModel detail;
    detail.Tx = nullWhenEmpty(
        answerFrom(findAll<TxModel>(store.txs(), Filter().eq("txid", *txid), options), ReadFailure::Logged));
    // Edges that end at the transaction are its incoming side, and those that start from it, read
    // next, its outgoing side.
    detail.In = nullWhenEmpty(
        answerFrom(findAll<EdgeModel>(store.edges(), Filter().eq("to", *txid), options), ReadFailure::Logged));
    detail.Out = nullWhenEmpty(
        answerFrom(findAll<EdgeModel>(store.edges(), Filter().eq("from", *txid), options), ReadFailure::Logged));
    // Decoding works on the records just read, so without one there is nothing to decode and the
    // field keeps its default.
    if (detail.Tx) detail.Decoded = decodeStoredTx(store, *detail.Tx, api.network);
    w.write(jsonBody(detail));
}

void Block(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const std::string_view key = r.var("hashOrHeight");
    Filter filter;
    // A key of 64 decimal digits is taken as a hash, since it is far too long for a height.
    if (const std::optional<std::string> hash = hashText(key)) filter.eq("hash", *hash);
    else if (const std::optional<std::int64_t> height = heightText(key)) filter.eq("height", *height);
    else {
        w.write(kNull);
        return;
    }
    Result<BlockModel> found = findOne<BlockModel>(api.store->blocks(), filter);
    // An unknown block is an ordinary outcome, so it is answered before check() sees the error and
    // logs it as a failed read. The client gets the same null in both cases.
    if (found.error.isNotFound()) {
        w.write(kNull);
        return;
    }
    if (!check(found.error)) {
        w.write(kNull);
        return;
    }
    w.write(jsonBody(std::optional<BlockModel>(std::move(found.value))));
}

}  // namespace chainflow
