/*
 * Turns the command line into an Options and holds the help text. parseOptions() starts from the
 * defaults and goes through the arguments once, taking each value from after an equals sign or
 * from the next argument, then checks and stores it in the option's own branch. It stops at the
 * first bad argument with a message, leaving in out whatever was stored before it. A repeated
 * option keeps its last value.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace docstore {

std::string usage() {
    // The defaults quoted here are plain text, not read from Options, so a changed default must be
    // changed here as well.
    return "usage: docstore [--bind ADDRESS] [--port N] [--dbpath DIR] [--sync always|batch|none]\n"
           "                [--maxConns N] [--maxIncomingMB N] [--idleSeconds N] [--messageSeconds N]\n"
           "  --bind    address to listen on (default 127.0.0.1)\n"
           "  --port    TCP port (default 27017; 0 picks a free one)\n"
           "  --dbpath  directory of the journal; without it data lives in memory only\n"
           "  --sync    when writes reach the disk: always (before each acknowledgement),\n"
           "            batch (within 100 ms, the default) or none (left to the OS)\n"
           "  --maxConns       open connections at most (default 10000); more are closed at once\n"
           "  --maxIncomingMB  megabytes all connections together may hold for messages still\n"
           "                   arriving (default 512); beyond it a connection waits, then is closed\n"
           "  --idleSeconds    a connection that sends nothing for this long is closed\n"
           "                   (default 600; 0: never); drivers reconnect\n"
           "  --messageSeconds a message must arrive whole within this long of its first byte\n"
           "                   (default 30), or its connection is closed\n";
}

bool parseOptions(int argc, char** argv, Options& out, std::string& message) {
    out = Options{};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool inlineValue = false;
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a bad argument after --help still makes the call fail.
            out.help = true;
            continue;
        }
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            // Read before arg is cut, which would lose it. Only the first equals sign splits, so
            // --dbpath=a=b gives the directory a=b.
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        const bool known = arg == "--bind" || arg == "--port" || arg == "--dbpath" || arg == "--sync" ||
                           arg == "--maxConns" || arg == "--maxIncomingMB" || arg == "--idleSeconds" ||
                           arg == "--messageSeconds";
        // Checked before a value is looked for, so a mistyped last option is reported as unknown
        // rather than as needing a value.
        if (!known) {
            message = "unknown option '" + std::string{arg} + "'";
            return false;
        }
        // The flag decides, not an empty value: --bind= has an empty value of its own and must not
        // swallow the next argument.
        if (!inlineValue) {
            if (i + 1 >= argc) {
                message = "option " + std::string{arg} + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--bind") {
            if (value.empty()) {
                message = "--bind needs an address";
                return false;
            }
            out.listen.bind = std::string{value};
        } else if (arg == "--port") {
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // from_chars stops at the first character that does not fit, so 80x parses as 80 and
            // only the end check rejects it. Signs, blanks and an empty value fail too, and a
            // number too large for the type sets ec.
            if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) {
                message = "--port must be a number from 0 to 65535, not '" + std::string{value} + "'";
                return false;
            }
            out.listen.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--maxConns" || arg == "--maxIncomingMB") {
            // At least 1; at most what leaves room for one whole message, or what a count can hold.
            const unsigned long limit = arg == "--maxConns" ? 1000000 : 1024 * 1024;
            unsigned long n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // Megabytes become bytes only after this range check: 512 is stored as 536870912.
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1 || n > limit) {
                message = std::string{arg} + " must be a number from 1 to " + std::to_string(limit) + ", not '" +
                          std::string{value} + "'";
                return false;
            }
            if (arg == "--maxConns") out.listen.maxConnections = n;
            else out.listen.maxIncomingBytes = static_cast<std::size_t>(n) * 1024 * 1024;
        } else if (arg == "--idleSeconds" || arg == "--messageSeconds") {
            const bool idle = arg == "--idleSeconds";
            // Zero is allowed only for the idle time, where it turns the limit off; 365 days,
            // 31536000 seconds, is the most for both.
            const unsigned long lowest = idle ? 0 : 1, limit = 86400 * 365;
            unsigned long n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < lowest || n > limit) {
                message = std::string{arg} + " must be a number from " + std::to_string(lowest) + " to " +
                          std::to_string(limit) + ", not '" + std::string{value} + "'";
                return false;
            }
            (idle ? out.listen.idleTimeout : out.listen.messageDeadline) = std::chrono::seconds{n};
        } else if (arg == "--dbpath") {
            if (value.empty()) {
                message = "--dbpath needs a directory";
                return false;
            }
            out.dbpath = std::string{value};
        } else {
            // Only --sync is left by now. An option added to the known names but given no branch
            // would end up here and be read as a sync mode.
            if (value == "always") out.sync = SyncMode::Always;
            else if (value == "batch") out.sync = SyncMode::Batch;
            else if (value == "none") out.sync = SyncMode::None;
            else {
                message = "--sync must be always, batch or none, not '" + std::string{value} + "'";
                return false;
            }
        }
    }
    return true;
}

}  // namespace docstore
