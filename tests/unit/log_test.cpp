/*
 * Checks the text forms of durations, times and mixed values, and the lines that the run log
 * writes to standard output. The formatting tests compare results directly, while the log tests
 * redirect the standard output descriptor to a temporary file during a callback and read it back.
 * Tests that depend on the time zone use a fixture that sets TZ for the whole process and puts it
 * to UTC afterwards.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

using namespace chainflow;

struct DurationCase {
    nanoseconds span;
    const char* text;
};

const DurationCase kDurationCases[] = {
    {nanoseconds(0), "0s"},
    {nanoseconds(1), "1ns"},
    {nanoseconds(999), "999ns"},
    {nanoseconds(1'000), "1\xC2\xB5s"},
    {nanoseconds(1'500), "1.5\xC2\xB5s"},
    {microseconds(2'500), "2.5ms"},
    {nanoseconds(1'234'567), "1.234567ms"},
    {milliseconds(1'500), "1.5s"},
    {seconds(90), "1m30s"},
    {hours(1), "1h0m0s"},
    {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
    {seconds(180) + milliseconds(500), "3m0.5s"},
    {nanoseconds(1'000'000'001), "1.000000001s"},
    {-milliseconds(1'500), "-1.5s"},
    {-nanoseconds(5), "-5ns"},
    {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
};

TEST(DurationText, Table) {
    for (const DurationCase& c : kDurationCases) EXPECT_EQ(durationText(c.span), c.text) << c.span.count();
}

class LocalZone : public ::testing::Test {
protected:
    // tzset makes the C library read TZ again; setting the variable alone need not change a zone
    // that is already loaded.
    void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // TZ belongs to the process, so a zone left behind would change the results of tests that run
    // later.
    void TearDown() override { use("UTC"); }
};

TEST_F(LocalZone, TimeTextCarriesFractionOffsetAndAbbreviation) {
    use("UTC");
    const auto t = system_clock::time_point(seconds(1231006505));
    EXPECT_EQ(timeText(t), "2009-01-03 18:15:05 +0000 UTC");
    // The fraction drops its trailing zeros: 123450000 ns appear as .12345, a single nanosecond
    // needs all nine digits, and a whole second has no fraction.
    EXPECT_EQ(timeText(t + nanoseconds(123'450'000)), "2009-01-03 18:15:05.12345 +0000 UTC");
    EXPECT_EQ(timeText(t + nanoseconds(1)), "2009-01-03 18:15:05.000000001 +0000 UTC");
    // A POSIX zone rule, which needs no zone database. The date is in January, outside summer
    // time, so the offset is one hour and the name CET.
    use("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(timeText(t), "2009-01-03 19:15:05 +0100 CET");
    // POSIX counts hours west of Greenwich as positive, so 3:30 means behind UTC: 18:15:05 becomes
    // 14:45:05. The zone's name is itself "-0330", which is why the text shows it twice.
    use("<-0330>3:30");
    EXPECT_EQ(timeText(t), "2009-01-03 14:45:05 -0330 -0330");
}

TEST(TextForm, ValuesOfEachKind) {
    EXPECT_EQ(textForm("a"), "a");
    EXPECT_EQ(textForm(std::string("b")), "b");
    EXPECT_EQ(textForm(42), "42");
    EXPECT_EQ(textForm(std::int64_t{-7}), "-7");
    EXPECT_EQ(textForm(true), "true");
    EXPECT_EQ(textForm(milliseconds(2)), "2ms");
    EXPECT_EQ(textForm(Error::make(ErrorKind::Io, "disk full")), "disk full");
}

// What logLine writes to standard output while `write` runs (no log file is open here).
template <class Write>
std::string consoleOutput(Write write) {
    // Empties the stdio buffer first; text still waiting there would otherwise end up in the
    // capture file.
    std::fflush(stdout);
    char name[] = "/tmp/log_test_XXXXXX";
    const int capture = ::mkstemp(name);
    // Keeps a second descriptor for the real output, so that it can be put back once `write`
    // returns. Output must have reached the descriptor by then to be captured.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(capture, STDOUT_FILENO);
    write();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    char buf[4096];
    ::lseek(capture, 0, SEEK_SET);
    // Writing has left the shared file offset at the end, so reading works only after the seek
    // back to 0. The loop ends at end of file or on a read error.
    for (ssize_t n; (n = ::read(capture, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(capture);
    ::unlink(name);
    return text;
}

// The stamp "2006/01/02 15:04:05 " of `t` in the local zone.
std::string stampAt(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    return text;
}

TEST_F(LocalZone, RunLogLinesCarryTheLocalSecondAndOneLineEnd) {
    use("<-0330>3:30");  // a zone off by a fraction of an hour shows a stamp taken in the wrong zone
    // A thread formats its stamp once a second: the new zone shows from the next one.
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()));
    // The seconds before and after the calls bracket the possible stamps. Logging may cross into a
    // new second, so a line's stamp may equal any second from `before` to `after`.
    const auto before = floor<seconds>(system_clock::now());
    const std::string text = consoleOutput([] {
        logLine("first");
        logLine("second\n");  // ends in a line end already: none added
        logPrintln("a", 1, true);
        logPrint("n=", 2, 3);
    });
    const auto after = floor<seconds>(system_clock::now());
    const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )([^\n]*)\n)");
    std::vector<std::string> messages;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string stamp = (*it)[1];
        bool inRange = false;
        for (auto t = before; t <= after; t += seconds(1)) inRange = inRange || stamp == stampAt(t);
        EXPECT_TRUE(inRange) << stamp;
        messages.push_back((*it)[2]);
    }
    // logPrintln puts a blank between all its values, giving "a 1 true". logPrint puts none next
    // to the string but one between the two numbers, giving "n=2 3".
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second", "a 1 true", "n=2 3"})) << text;
}

// Lines logged by many threads at once come out whole, each once.
TEST(RunLog, LinesOfManyThreadsAtOnceStayWhole) {
    constexpr int kThreads = 8, kLines = 300;
    const std::string text = consoleOutput([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (std::thread& thread : threads) thread.join();
    });
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d+) line (\d+))");
    // Holds the line number expected next from each thread. Threads may interleave freely, but a
    // lost, repeated or reordered line of one thread breaks its count.
    std::vector<int> next(kThreads, 0);  // each thread's lines in its own order
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        std::smatch m;
        const std::string one = text.substr(start, end - start);
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++) << one;
    }
    // After the loop `start` is just past the last line end, so equality means that no unfinished
    // line is left over. The total must be 8 times 300, or 2400 lines.
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}
