// log: the run log (stamped lines on standard output and in logs/log-<time>.log),
// plain and coloured console lines, the two grades that end the process, and
// the text forms that run-log lines share.
//
// Thread-safety: every function here may be called from any thread. Run-log
// lines are written whole, under one lock, first to standard output, then to
// the file. Console lines are written outside that lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.hpp"

namespace chainflow {

// Makes "logs" (0777 less the umask), opens the log file for this start
// (read-write, append, created 0666 less the umask) and routes the run log to
// it. A failure is a start-up stop. Call once, before anything else.
void openRunLog();

// The local time text of `t`: "2006-01-02 15:04:05.999999999 -0700 MST",
// the fraction only when non-zero, trailing zeros dropped.
std::string timeText(std::chrono::system_clock::time_point t);

// A span of time as "72h3m0.5s", "2.5ms", "1.2µs", "40ns" or "0s".
std::string durationText(std::chrono::nanoseconds span);

// The text form of a value in a run-log message.
inline std::string textForm(std::string_view s) { return std::string(s); }
inline std::string textForm(const char* s) { return s; }
inline std::string textForm(const std::string& s) { return s; }
inline std::string textForm(const Error& e) { return e.text; }
inline std::string textForm(bool b) { return b ? "true" : "false"; }
std::string textForm(double d);
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string textForm(T v) {
    return std::to_string(v);
}
template <class Rep, class Period>
std::string textForm(std::chrono::duration<Rep, Period> d) {
    return durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Writes one run-log line holding `message`; a line end is added unless the
// message ends in one. A thread formats the stamp once a second, so a change
// of the local zone (tzset) shows in its lines from the next second on.
void logLine(std::string_view message);

template <class T>
constexpr bool isTextValue =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, Error>;

// A message of the values' text forms separated by single blanks.
template <class... Values>
void logPrintln(const Values&... values) {
    std::string message;
    bool first = true;
    ((message += first ? "" : " ", message += textForm(values), first = false), ...);
    logLine(message);
}

// A message of the values run together: a blank goes only between two
// neighbours that are both not text.
template <class... Values>
void logPrint(const Values&... values) {
    std::string message;
    bool previousWasValue = false;
    auto add = [&](const auto& v) {
        constexpr bool isText = isTextValue<std::decay_t<decltype(v)>>;
        if (!isText && previousWasValue) message += ' ';
        message += textForm(v);
        previousWasValue = !isText;
    };
    (add(values), ...);
    logLine(message);
}

// Fatal log: one run-log line, then the process ends at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Start-up stop: `text` on standard error, then the process ends with status 2.
[[noreturn]] void startupStop(std::string_view text);

// A plain console line: `text` and a line end on standard output, no stamp,
// not in the log file.
void consoleLine(std::string_view text);

// `text` and a line end on standard error, nothing in the run log.
void errorLine(std::string_view text);

// A coloured console line: blue on a terminal whose TERM is not "dumb"
// (decided once per process), plain text otherwise. Not in the log file.
void blueLine(std::string_view text);

// Console lines gathered and written in large pieces: the bytes of
// consoleLine and blueLine, in the order added. Written when a piece is full,
// at flush() and at destruction; flush before anything else writes to the
// console (a run-log line) to keep the order there.
class ConsoleBuffer {
public:
    ConsoleBuffer() = default;
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    ~ConsoleBuffer() { flush(); }

    void line(std::string_view text);
    void blueLine(std::string_view text);
    void flush();

private:
    void full() {
        if (text_.size() >= kPiece) flush();
    }
    static constexpr std::size_t kPiece = 1 << 20;
    std::string text_;
};

}  // namespace chainflow
