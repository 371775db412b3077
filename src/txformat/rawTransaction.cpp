#include "txformat/rawTransaction.hpp"

#include <span>

namespace chainflow {

namespace {

constexpr std::uint64_t kMaxCompactSize = 0x02000000;  // a node's limit on any count or length
constexpr std::size_t kMinInputBytes = 41;              // outpoint, empty script, sequence
constexpr std::size_t kMinOutputBytes = 9;              // value, empty script
constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexOf(std::span<const std::uint8_t> bytes, bool reversed) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[reversed ? bytes.size() - 1 - i : i];
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 15];
    }
    return text;
}

// Reads little-endian fields off the front of the bytes; the first read past
// the end sets `failed` and every read after it gives zeros.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool failed() const { return failed_; }
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }
    std::uint8_t peek(std::size_t ahead) const { return ahead < left() ? bytes_[at_ + ahead] : 0; }

    std::span<const std::uint8_t> take(std::size_t n) {
        if (failed_ || n > left()) {
            failed_ = true;
            return {};
        }
        const auto piece = bytes_.subspan(at_, n);
        at_ += n;
        return piece;
    }
    std::uint64_t integer(std::size_t width) {
        const auto piece = take(width);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) v |= std::uint64_t{piece[i]} << (8 * i);
        return v;
    }
    // A compact size as a node reads it: canonical and at most kMaxCompactSize.
    std::uint64_t compactSize() {
        const std::uint64_t first = integer(1);
        std::uint64_t v = first;
        std::uint64_t least = 0;
        if (first == 0xfd) v = integer(2), least = 0xfd;
        else if (first == 0xfe) v = integer(4), least = 0x10000;
        else if (first == 0xff) v = integer(8), least = 0x100000000;
        if (v < least || v > kMaxCompactSize) failed_ = true;
        return failed_ ? 0 : v;
    }
    // A count of items of at least `minBytes` each, no more than the bytes left could hold.
    std::size_t count(std::size_t minBytes) {
        const std::uint64_t n = compactSize();
        if (n > left() / minBytes) failed_ = true;
        return failed_ ? 0 : static_cast<std::size_t>(n);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

Result<RawTransaction> refused(std::string_view why) {
    return Result<RawTransaction>::failure(Error::make(ErrorKind::BadInput, "cannot read the transaction: " + std::string(why)));
}

void readInputs(Reader& r, RawTransaction& tx, std::size_t n) {
    tx.inputs.reserve(n);
    for (std::size_t i = 0; i < n && !r.failed(); ++i) {
        RawInput in;
        in.txid = hexOf(r.take(32), /*reversed=*/true);
        in.vout = static_cast<std::uint32_t>(r.integer(4));
        const auto script = r.take(r.compactSize());
        r.integer(4);  // sequence
        if (in.vout == 0xffffffff && in.txid.find_first_not_of('0') == std::string::npos)
            in.coinbase = hexOf(script, /*reversed=*/false);
        tx.inputs.push_back(std::move(in));
    }
}

void readOutputs(Reader& r, RawTransaction& tx) {
    const std::size_t n = r.count(kMinOutputBytes);
    tx.outputs.reserve(n);
    for (std::size_t i = 0; i < n && !r.failed(); ++i) {
        RawOutput out;
        out.value = static_cast<std::int64_t>(r.integer(8));
        const auto script = r.take(r.compactSize());
        out.script.assign(script.begin(), script.end());
        tx.outputs.push_back(std::move(out));
    }
}

}  // namespace

Result<RawTransaction> parseRawTransaction(std::string_view hex) {
    if (hex.size() > kMaxRawTransactionHex) return refused("the hex is too long");
    if (hex.size() % 2) return refused("the hex has an odd number of digits");
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return refused("the hex holds a character that is no hex digit");
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }

    Reader r(bytes);
    RawTransaction tx;
    tx.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.integer(4)));
    // An empty input list followed by a non-zero byte is the segwit marker
    // and its flag; an empty list followed by zero is a transaction without
    // inputs.
    bool witness = false;
    std::size_t witnessBytes = 0;
    std::size_t inputCount = r.count(kMinInputBytes);
    if (inputCount == 0 && !r.failed() && r.peek(0) != 0) {
        const std::size_t markerAt = r.position() - 1;
        const auto flag = static_cast<std::uint8_t>(r.integer(1));
        if (flag != 1) return refused("unknown optional data (flag " + std::to_string(flag) + ")");
        witness = true;
        witnessBytes += r.position() - markerAt;
        inputCount = r.count(kMinInputBytes);
    }
    readInputs(r, tx, inputCount);
    readOutputs(r, tx);
    if (witness) {
        const std::size_t before = r.position();
        bool anyItem = false;
        for (std::size_t i = 0; i < tx.inputs.size() && !r.failed(); ++i) {
            const std::size_t items = r.count(1);
            anyItem = anyItem || items > 0;
            for (std::size_t k = 0; k < items && !r.failed(); ++k) r.take(r.compactSize());
        }
        witnessBytes += r.position() - before;
        // A node refuses the segwit form without a witness: it would serialize otherwise.
        if (!r.failed() && !anyItem) return refused("the segwit form carries no witness");
    }
    tx.locktime = static_cast<std::uint32_t>(r.integer(4));
    if (r.failed()) return refused("it ends early or holds a length a node refuses");
    if (r.left() != 0) return refused("bytes follow its end");

    tx.size = static_cast<std::int64_t>(bytes.size());
    const auto stripped = static_cast<std::int64_t>(bytes.size() - witnessBytes);
    tx.weight = 3 * stripped + tx.size;
    tx.vsize = (tx.weight + 3) / 4;
    // A node calls a transaction a coinbase only when the null outpoint is its one input.
    if (tx.inputs.size() != 1)
        for (RawInput& in : tx.inputs) in.coinbase.reset();
    return Result<RawTransaction>::success(std::move(tx));
}

}  // namespace chainflow
