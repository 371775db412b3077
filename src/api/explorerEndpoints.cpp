// The explorer's endpoints: the latest blocks, the store's counts, and search
// by prefix. Every read goes through an index: a count the server keeps, or a
// range of one indexed key in its order, so none costs more than it answers.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/explorerModels.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/queryParameter.hpp"
#include "api/serverRoutes.hpp"
#include "store/labelStore.hpp"

namespace chainflow {

namespace {

constexpr std::int64_t kBlocksPerPage = 25;
constexpr std::int64_t kHitsPerKind = 10;
// Shorter text starts no prefix read, yet Search still tries it as a height, so 7 or 123 can find
// its block.
constexpr std::size_t kMinPrefix = 4;
constexpr std::size_t kMaxPrefix = 128;
constexpr std::size_t kMaxHeightDigits = 18;
// Eighteen nines, the largest number that kMaxHeightDigits digits can write. It is below the
// signed 64-bit maximum of about 9.2 × 10^18, so the casts in heightOf and Blocks keep the value.
constexpr std::uint64_t kMaxHeight = 999'999'999'999'999'999ULL;

// True for empty text as well; Search asks only after its length check.
bool isHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string lowerAscii(std::string_view s) { return labelKeyOf(s); }

// The smallest text above every text that starts with `prefix`; none when
// there is none (a prefix of 0xff bytes only).
std::optional<std::string> pastPrefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    // The last byte is below 0xff here, so adding one cannot wrap to zero: "bc1q" gives "bc1r",
    // and "a" followed by 0xff gives "b".
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// Turns a prefix into a range over one key, from the prefix itself up to the first text past it. A
// prefix of 0xff bytes alone leaves the upper end open.
KeyRange prefixRange(std::string key, const std::string& prefix) {
    KeyRange range{.key = std::move(key), .from = prefix, .before = std::nullopt, .limit = kHitsPerKind};
    if (std::optional<std::string> past = pastPrefix(prefix)) range.before = *past;
    return range;
}

// The records of `range`, or those read before a failure, which is logged.
template <class Record>
std::vector<Record> readRange(const Collection& c, const KeyRange& range) {
    return answerFrom(findAllInRange<Record>(c, range), ReadFailure::Logged);
}

// The text's digits when it is digits alone but for commas and blanks.
std::optional<std::int64_t> heightOf(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ',' || c == ' ') continue;
        // The count is tested before a digit is added, so a nineteenth digit rejects the text,
        // leading zeros included. "800,000" gives 800000, while "12a" gives nothing.
        if (c < '0' || c > '9' || digits.size() == kMaxHeightDigits) return std::nullopt;
        digits += c;
    }
    if (digits.empty()) return std::nullopt;
    const std::optional<std::uint64_t> value = digitsValue(digits, kMaxHeight);
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::vector<std::string> addressHits(const ChainStore& store, const std::string& prefix) {
    std::vector<std::string> hits;
    for (const AddressModel& a : readRange<AddressModel>(store.addresses(), prefixRange("hash", prefix)))
        hits.push_back(a.Hash);
    // Bech32 addresses are written in lower case; typed in upper case they are the same addresses.
    const std::string lower = lowerAscii(prefix);
    // Only these prefixes get a second read in lower case, as Base58 addresses tell case apart.
    // Text already in lower case was covered by the first read.
    if (lower != prefix && (lower.starts_with("bc1") || lower.starts_with("tb1") || lower.starts_with("bcrt1"))) {
        for (const AddressModel& a : readRange<AddressModel>(store.addresses(), prefixRange("hash", lower)))
            hits.push_back(a.Hash);
        // Two ranges were joined, so equal addresses may stand apart; unique drops only neighbours
        // and needs the sort.
        std::sort(hits.begin(), hits.end());
    }
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    // Two reads can bring twenty addresses; the first ten in byte order stay.
    if (hits.size() > static_cast<std::size_t>(kHitsPerKind)) hits.resize(kHitsPerKind);
    return hits;
}

}  // namespace

void Blocks(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    KeyRange range{.key = "height", .direction = KeyRange::Direction::Descending, .limit = kBlocksPerPage};
    // A missing or unusable value leaves the range open at the top, so the answer starts at the
    // highest stored block.
    if (const std::optional<std::string> before = firstParameter(r.parsedTarget().rawQuery, "before"))
        if (const std::optional<std::uint64_t> height = digitsValue(*before, kMaxHeight))
            range.before = static_cast<std::int64_t>(*height);
    std::vector<BlockSummaryModel> blocks;
    for (const BlockModel& b : readRange<BlockModel>(api.store->blocks(), range))
        blocks.push_back({.Hash = b.Hash,
                          .Height = b.Height,
                          .Time = b.Time,
                          .Size = b.Size,
                          .TxCount = static_cast<std::int64_t>(b.Tx.size())});
    w.write(jsonBody(blocks));
}

void Stats(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const ChainStore& store = *api.store;
    auto count = [](const Collection& c) {
        const Result<std::int64_t> n = c.store->count(c.name);
        // A failed count shows as 0, the same as an empty collection, and the other counts are
        // still made.
        return check(n.error) ? n.value : 0;
    };
    StatsModel stats{.Blocks = count(store.blocks()),
                     .Transactions = count(store.txs()),
                     .Addresses = count(store.addresses()),
                     .Nodes = count(store.nodes()),
                     .Flows = count(store.edges()),
                     .Labels = count(store.labels()),
                     .StoredHeight = std::nullopt};
    const KeyRange tip{.key = "height", .direction = KeyRange::Direction::Descending, .limit = 1};
    const std::vector<BlockModel> top = readRange<BlockModel>(store.blocks(), tip);
    if (!top.empty()) stats.StoredHeight = top.front().Height;
    w.write(jsonBody(stats));
}

void Search(const ApiContext& api, Response& w, const Request& r) {
    if (ipFilter(api.clients, w, r)) return;
    const ChainStore& store = *api.store;
    const std::string prefix(r.var("prefix"));
    SearchModel hits;
    // Text can be both a height and a prefix: 800000 is looked up here, then used below as the
    // start of addresses, labels, txids and block hashes.
    if (const std::optional<std::int64_t> height = heightOf(prefix)) {
        // A height that no block has is an ordinary outcome and is not passed to check; other
        // errors are, and the search goes on.
        Result<BlockModel> found = findOne<BlockModel>(store.blocks(), Filter().eq("height", *height));
        if (found.ok()) hits.Blocks.push_back({.Hash = found.value.Hash, .Height = found.value.Height});
        else if (!found.error.isNotFound()) check(found.error);
    }
    if (prefix.size() >= kMinPrefix && prefix.size() <= kMaxPrefix) {
        hits.Addresses = addressHits(store, prefix);
        for (const LabelModel& l : readRange<LabelModel>(store.labels(), prefixRange(std::string(kLabelKey), lowerAscii(prefix))))
            hits.Labels.push_back({.Label = l.Label, .Address = l.Address});
        if (isHex(prefix)) {
            const std::string hex = lowerAscii(prefix);
            // The range comes in txid order, so records sharing a txid are neighbours and
            // comparing with the last hit is enough. The limit counts records, so repeats leave
            // fewer than ten txids.
            for (const TxModel& t : readRange<TxModel>(store.txs(), prefixRange("txid", hex)))
                if (hits.Transactions.empty() || hits.Transactions.back() != t.Txid) hits.Transactions.push_back(t.Txid);
            // The block found by height turns up again when its hash starts with the same digits,
            // so hashes already listed are skipped.
            for (const BlockModel& b : readRange<BlockModel>(store.blocks(), prefixRange("hash", hex)))
                if (std::none_of(hits.Blocks.begin(), hits.Blocks.end(), [&](const SearchBlockModel& hit) { return hit.Hash == b.Hash; }))
                    hits.Blocks.push_back({.Hash = b.Hash, .Height = b.Height});
        }
    }
    w.write(jsonBody(hits));
}

}  // namespace chainflow
