/*
 * Converts between time_t and the date text of HTTP headers. Formatting fills one fixed pattern
 * from the UTC calendar fields. Parsing tries three forms in turn, each with a fresh DateReader
 * over the whole text; the reader consumes fields from the front and remembers a mismatch, so a
 * form is judged once, at its end, by ok(). The first form that fits decides the result through
 * toTime, even when the range check there yields nothing.
 */
#include "http/httpDate.hpp"

#include <array>

#include <fmt/format.h>

namespace chainflow {

namespace {

// Indexed by tm_wday, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
// The index is tm_mon, which counts from 0: "Nov" is 10.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fields of one form left to right; any mismatch spoils the whole.
class DateReader {
public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    // Text left over counts as a mismatch, so trailing characters spoil a date.
    bool ok() const { return ok_ && rest_.empty(); }

    void literal(std::string_view s) {
        // substr clamps to what is left, so a text that ends early mismatches instead of throwing.
        if (rest_.substr(0, s.size()) != s) ok_ = false;
        else rest_.remove_prefix(s.size());
    }

    template <size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; i < N; ++i) {
            if (rest_.substr(0, names[i].size()) == names[i]) {
                rest_.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return 0;
    }

    // Exactly `digits` digits; a leading blank stands for a zero when `blankPadded`.
    int number(size_t digits, bool blankPadded = false) {
        if (rest_.size() < digits) {
            ok_ = false;
            return 0;
        }
        std::string_view field = rest_.substr(0, digits);
        if (blankPadded && field.front() == ' ') field.remove_prefix(1);
        int value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') ok_ = false;
            else value = value * 10 + (c - '0');
        }
        if (field.empty()) ok_ = false;
        rest_.remove_prefix(digits);
        return value;
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

std::optional<std::time_t> toTime(std::tm tm) {
    // number() yields no negatives, so only the day needs a lower bound. Second 60 admits a leap
    // second, which timegm carries into the next minute.
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
    return ::timegm(&tm);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                       kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    const auto clock = [](DateReader& r, std::tm& tm) {
        tm.tm_hour = r.number(2);
        r.literal(":");
        tm.tm_min = r.number(2);
        r.literal(":");
        tm.tm_sec = r.number(2);
    };
    {  // IMF-fixdate
        DateReader r(text);
        std::tm tm{};
        // The weekday must be a known name but is not compared with the date. "Sunday" also
        // matches "Sun" here, then fails on the comma, which leaves the text to the next form.
        r.name(kDays);
        r.literal(", ");
        tm.tm_mday = r.number(2);
        r.literal(" ");
        tm.tm_mon = r.name(kMonths);
        r.literal(" ");
        tm.tm_year = r.number(4) - 1900;
        r.literal(" ");
        clock(r, tm);
        r.literal(" GMT");
        if (r.ok()) return toTime(tm);
    }
    {  // RFC 850: two-digit years from 70 on are 19xx
        DateReader r(text);
        std::tm tm{};
        r.name(kLongDays);
        r.literal(", ");
        tm.tm_mday = r.number(2);
        r.literal("-");
        tm.tm_mon = r.name(kMonths);
        r.literal("-");
        const int year = r.number(2);
        // tm_year counts from 1900: 94 stays 94 for 1994, while 69 becomes 169 for 2069.
        tm.tm_year = year < 70 ? year + 100 : year;
        r.literal(" ");
        clock(r, tm);
        r.literal(" GMT");
        if (r.ok()) return toTime(tm);
    }
    {  // asctime
        DateReader r(text);
        std::tm tm{};
        r.name(kDays);
        r.literal(" ");
        tm.tm_mon = r.name(kMonths);
        r.literal(" ");
        // In "Nov  6" the literal above takes one blank and this field reads " 6" as 6.
        tm.tm_mday = r.number(2, /*blankPadded=*/true);
        r.literal(" ");
        clock(r, tm);
        r.literal(" ");
        tm.tm_year = r.number(4) - 1900;
        if (r.ok()) return toTime(tm);
    }
    return std::nullopt;
}

}  // namespace chainflow
