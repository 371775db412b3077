#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/localTime.hpp"

namespace chainflow {

namespace {

int logFileFd = -1;  // set once by openRunLog(), before any other thread exists
// A thread's line buffer is kept up to this size; a longer line's is let go.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

// Writes all of `data` to `fd`; false when a write fails.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The decimal fraction `value` / 10^digits with trailing zeros dropped,
// and the point with them when nothing is left ("" or ".5").
std::string fraction(std::uint64_t value, int digits) {
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
}

// Decided once, when the process starts.
const bool colourOutput = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}();

}  // namespace

std::string timeText(std::chrono::system_clock::time_point t) {
    LocalTime lt = localTime(t);
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                   lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
    text += fraction(static_cast<std::uint64_t>(lt.nanos), 9);
    text += fmt::format(" {} {}", zoneOffset(lt.tm.tm_gmtoff, ""), lt.tm.tm_zone ? lt.tm.tm_zone : "");
    return text;
}

std::string durationText(std::chrono::nanoseconds span) {
    const std::int64_t count = span.count();
    if (count == 0) return "0s";
    const bool negative = count < 0;
    // Unsigned, so that the most negative span has a magnitude too.
    const std::uint64_t n = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string text = negative ? "-" : "";
    if (n < 1'000) {
        text += std::to_string(n) + "ns";
    } else if (n < 1'000'000) {
        text += std::to_string(n / 1'000) + fraction(n % 1'000, 3) + "\xC2\xB5s";
    } else if (n < 1'000'000'000) {
        text += std::to_string(n / 1'000'000) + fraction(n % 1'000'000, 6) + "ms";
    } else {
        const std::uint64_t totalSeconds = n / 1'000'000'000;
        const std::uint64_t hours = totalSeconds / 3600, minutes = (totalSeconds / 60) % 60, seconds = totalSeconds % 60;
        if (hours > 0) text += std::to_string(hours) + "h";
        if (totalSeconds >= 60) text += std::to_string(minutes) + "m";
        text += std::to_string(seconds) + fraction(n % 1'000'000'000, 9) + "s";
    }
    return text;
}

std::string textForm(double d) { return fmt::format("{}", d); }

void openRunLog() {
    const std::string name = "logs/log-" + timeText(std::chrono::system_clock::now()) + ".log";
    (void)::mkdir("logs", 0777);  // an existing directory is the usual case
    int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) startupStop(fmt::format("open {}: {}", name, std::strerror(errno)));
    logFileFd = fd;
}

namespace {

// The stamp "2006/01/02 15:04:05 " of `now`, formatted once per second per
// thread: a line's stamp depends on its second alone.
std::string_view stampOf(std::chrono::system_clock::time_point now) {
    thread_local std::time_t formattedFor = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    if (second != formattedFor) {
        LocalTime lt = localTime(now);
        const auto end = fmt::format_to_n(text, sizeof text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                                          lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                                          lt.tm.tm_min, lt.tm.tm_sec);
        length = std::min(end.size, sizeof text);
        formattedFor = second;
    }
    return {text, length};
}

// A lock that is tried a little while before its caller sleeps. A run-log
// line holds it for two short writes; when many threads log at once, one
// that waits that long on the processor takes it without being put to sleep
// and woken again, which costs far more than the writes.
class BriefLock {
public:
    void lock() {
        for (int i = 0; i < kTries; ++i) {
            if (mutex_.try_lock()) return;
            pauseBriefly();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kTries = 200;
    static void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::mutex mutex_;
};

// Held while a line goes to both outputs, so that lines reach both whole and
// in one order.
BriefLock runLogLock;

void writeRunLogLine(std::string_view line) {
    std::lock_guard lock(runLogLock);
    if (!writeAll(STDOUT_FILENO, line)) return;  // a line that misses the console misses the file too
    if (logFileFd < 0) return;
    (void)writeAll(logFileFd, line);  // a full disk goes unnoticed
}

}  // namespace

void logLine(std::string_view message) {
    // One buffer per thread, kept between lines: a line costs no allocation.
    thread_local std::string line;
    line.assign(stampOf(std::chrono::system_clock::now()));
    line += message;
    if (line.back() != '\n') line += '\n';
    writeRunLogLine(line);
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

void logFatal(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

void startupStop(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)writeAll(STDERR_FILENO, line);
    std::_Exit(2);
}

void errorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)writeAll(STDERR_FILENO, line);
}

void consoleLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)writeAll(STDOUT_FILENO, line);
}

namespace {

void appendBlueLine(std::string& out, std::string_view text) {
    if (colourOutput) out += "\x1b[34m";
    out += text;
    if (text.empty() || text.back() != '\n') out += '\n';
    if (colourOutput) out += "\x1b[0m";
}

}  // namespace

void blueLine(std::string_view text) {
    std::string line;
    appendBlueLine(line, text);
    (void)writeAll(STDOUT_FILENO, line);
}

void ConsoleBuffer::line(std::string_view text) {
    text_ += text;
    text_ += '\n';
    full();
}

void ConsoleBuffer::blueLine(std::string_view text) {
    appendBlueLine(text_, text);
    full();
}

void ConsoleBuffer::flush() {
    if (text_.empty()) return;
    (void)writeAll(STDOUT_FILENO, text_);
    text_.clear();
}

}  // namespace chainflow
