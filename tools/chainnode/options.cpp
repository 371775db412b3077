/*
 * Turns the argument list into NodeOptions in two phases. The loop reads flag and value pairs,
 * checking each value by itself; the checks after it compare options with one another, so flags
 * may come in any order. The first problem ends the parse and is returned in ParsedOptions::error,
 * beside whatever options were read by then. The caller must therefore look at help and error
 * before using the options.
 */
#include "options.hpp"

#include <charconv>

namespace {

// Accepts text only if the whole of it is a number that fits T: "12x", " 12", "+12" and the empty
// string all give nullopt. The choice of T is thus a range check as well: 65536 fails for unsigned
// short, and -1 fails for any unsigned type.
template <class T>
std::optional<T> parseNumber(const std::string& text) {
    T value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// METHOD or METHOD=CODE:MESSAGE
std::optional<FailRule> parseFailRule(const std::string& text) {
    FailRule rule;
    const auto eq = text.find('=');
    // Without '=' eq is npos, and substr then takes the whole text as the method.
    rule.method = text.substr(0, eq);
    if (rule.method.empty()) return std::nullopt;
    if (eq == std::string::npos) {
        // A bare METHOD gets the general error code and a message naming the method, such as
        // "getblock is set to fail".
        rule.error = RpcError{kRpcMiscError, rule.method + " is set to fail"};
        return rule;
    }
    const std::string rest = text.substr(eq + 1);
    // Only the first '=' and the first ':' after it split the text, so the message may contain
    // both. For getblock=-5:a:b the method is getblock, the code -5 and the message a:b.
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto code = parseNumber<int>(rest.substr(0, colon));
    if (!code) return std::nullopt;
    // The colon is required but the message after it may be empty.
    rule.error = RpcError{*code, rest.substr(colon + 1)};
    return rule;
}

}  // namespace

// Ends in a newline, so callers print it as it is. The flags are listed by hand and have to be
// kept in step with parseOptions.
const char* usageText() {
    return "usage: chainnode --port P [--bind ADDRESS] [--user U --pass W]\n"
           "                 (--fixture FILE | --blocks N --tx-per-block K [--seed S] [--start-time T] [--spend-ages recent|long-tail])\n"
           "                 [--grow-every SECONDS [--grow-blocks N] [--reorg-at HEIGHT:DEPTH]...]\n"
           "                 [--dialect 0.16|current] [--record FILE] [--fail METHOD[=CODE:MESSAGE]]... [--latency-ms MS] [--threads N]\n";
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    NodeOptions& o = parsed.options;
    // Stores the message and returns a copy of parsed, so a failed check can leave parseOptions in
    // one statement.
    auto bad = [&](std::string text) {
        parsed.error = Error::make(std::move(text));
        return parsed;
    };
    // Records which flags were seen, since the values cannot tell: port 0 is a valid choice and
    // also the default.
    bool havePort = false, haveBlocks = false, haveTxPerBlock = false, haveGeneratorOption = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return parsed;
        }
        // Every flag but --help takes a value, so this is tested before the flag is recognised. A
        // last argument of --foo is reported as lacking a value, and foo as unknown.
        if (i + 1 >= args.size()) return bad(flag.rfind("--", 0) == 0 ? flag + " needs a value" : "unknown argument " + flag);
        // Steps past the value, whatever it looks like: a value starting with a dash, such as a
        // negative --start-time, is not taken for a flag.
        const std::string& value = args[++i];
        if (flag == "--port") {
            const auto p = parseNumber<unsigned short>(value);
            if (!p) return bad("--port must be a number from 0 to 65535, not '" + value + "'");
            o.port = *p;
            havePort = true;
        } else if (flag == "--bind") {
            o.bind = value;
        } else if (flag == "--user") {
            // Whichever of --user and --pass comes first creates the credentials; the other then
            // fills in its own half.
            if (!o.credentials) o.credentials.emplace();
            o.credentials->user = value;
        } else if (flag == "--pass") {
            if (!o.credentials) o.credentials.emplace();
            o.credentials->password = value;
        } else if (flag == "--fixture") {
            o.fixture = value;
        } else if (flag == "--blocks") {
            const auto n = parseNumber<std::uint64_t>(value);
            if (!n) return bad("--blocks must be a whole number, not '" + value + "'");
            o.generator.blocks = *n;
            haveBlocks = haveGeneratorOption = true;
        } else if (flag == "--tx-per-block") {
            const auto n = parseNumber<std::uint64_t>(value);
            if (!n) return bad("--tx-per-block must be a whole number, not '" + value + "'");
            o.generator.txPerBlock = *n;
            haveTxPerBlock = haveGeneratorOption = true;
        } else if (flag == "--seed") {
            const auto n = parseNumber<std::uint64_t>(value);
            if (!n) return bad("--seed must be a whole number, not '" + value + "'");
            o.generator.seed = *n;
            haveGeneratorOption = true;
        } else if (flag == "--start-time") {
            const auto n = parseNumber<std::int64_t>(value);
            if (!n) return bad("--start-time must be seconds since 1970, not '" + value + "'");
            o.generator.startTime = *n;
            haveGeneratorOption = true;
        } else if (flag == "--spend-ages") {
            if (value == "recent") {
                o.generator.spendAges = SpendAges::Recent;
            } else if (value == "long-tail") {
                o.generator.spendAges = SpendAges::LongTail;
            } else {
                return bad("--spend-ages must be recent or long-tail, not '" + value + "'");
            }
            haveGeneratorOption = true;
        } else if (flag == "--grow-every") {
            const auto seconds = parseNumber<double>(value);
            // Phrased as "not inside the range" because parseNumber accepts nan, which fails both
            // comparisons and so is refused here.
            if (!seconds || !(*seconds >= 0.001 && *seconds <= 86400)) {
                return bad("--grow-every must be seconds from 0.001 to 86400, not '" + value + "'");
            }
            // Rounds to the nearest millisecond. The lower limit of 0.001 becomes 1 ms, so a given
            // --grow-every never turns into zero, which stands for no growth.
            o.growth.every = std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000 + 0.5));
        } else if (flag == "--grow-blocks") {
            const auto n = parseNumber<std::uint64_t>(value);
            if (!n) return bad("--grow-blocks must be a whole number, not '" + value + "'");
            o.growth.maxBlocks = *n;
        } else if (flag == "--reorg-at") {
            const auto reorg = parseReorgAt(value);
            if (!reorg) return bad("--reorg-at takes HEIGHT:DEPTH, DEPTH from 1 to HEIGHT, not '" + value + "'");
            // Repeated --reorg-at flags add up in the order given, as --fail does; for the
            // single-valued flags the last one wins.
            o.growth.reorgs.push_back(*reorg);
        } else if (flag == "--dialect") {
            const auto dialect = parseDialect(value);
            if (!dialect) return bad("--dialect must be 0.16 or current, not '" + value + "'");
            o.dialect = *dialect;
        } else if (flag == "--record") {
            o.record = value;
        } else if (flag == "--fail") {
            auto rule = parseFailRule(value);
            if (!rule) return bad("--fail takes METHOD or METHOD=CODE:MESSAGE, not '" + value + "'");
            o.failures.push_back(std::move(*rule));
        } else if (flag == "--latency-ms") {
            const auto n = parseNumber<std::uint64_t>(value);
            if (!n || *n > 600'000) return bad("--latency-ms must be a whole number up to 600000, not '" + value + "'");
            o.latencyMs = *n;
        } else if (flag == "--threads") {
            const auto n = parseNumber<unsigned>(value);
            // Zero is refused because it is the value threads keeps when the flag is absent.
            if (!n || *n < 1 || *n > 256) return bad("--threads must be from 1 to 256, not '" + value + "'");
            o.threads = *n;
        } else {
            return bad("unknown argument " + flag);
        }
    }

    if (!havePort) return bad("--port is required");
    if (o.fixture && haveGeneratorOption) return bad("--fixture cannot be combined with --blocks, --tx-per-block, --seed, --start-time or --spend-ages");
    // Copied only now because --dialect may follow the generator flags, and before
    // checkGeneratorConfig so that the check sees the final configuration.
    o.generator.dialect = o.dialect;
    if (!o.fixture) {
        if (!haveBlocks || !haveTxPerBlock) return bad("give --fixture FILE, or --blocks N and --tx-per-block K");
        if (auto err = checkGeneratorConfig(o.generator); !err.ok()) return bad(err.text);
    }
    const bool growthOption = o.growth.maxBlocks || !o.growth.reorgs.empty();
    // A zero interval here means --grow-every was absent, as the loop accepts no value that rounds
    // to zero.
    if (o.growth.every.count() == 0 && growthOption) return bad("--grow-blocks and --reorg-at need --grow-every");
    if (o.fixture && o.growth.every.count() > 0) return bad("--grow-every grows a generated chain, not a fixture");
    // A fixture with growth, or a reorg without growth, has been refused above, so any entry here
    // belongs to a generated chain.
    for (const ReorgAt& r : o.growth.reorgs) {
        // With --blocks 100 a height of 99 passes and 98 is refused.
        if (r.height + 1 < o.generator.blocks) {
            return bad("--reorg-at " + std::to_string(r.height) + ":" + std::to_string(r.depth) +
                       " is below the tip the chain starts with");
        }
    }
    return parsed;
}
