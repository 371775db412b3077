/*
 * Builds JSON text by appending to one string, with a stack of flags that tells where commas go.
 * Every value and key passes through separate first, then the append functions write the text
 * itself, so code that calls those directly must place its own commas. Begin and end calls must
 * pair up, and a key must be followed by exactly one value.
 */
#include "api/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/localTime.hpp"

namespace chainflow {

// For {"a":1,"b":2} the key a is first and gets no comma, 1 follows a key and only clears
// afterKey_, and the key b gets the comma. A value outside any container gets none.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!firstInContainer_.empty()) {
        if (!firstInContainer_.back()) out_ += ',';
        firstInContainer_.back() = false;
    }
}

void JsonWriter::beginObject() {
    separate();
    out_ += '{';
    firstInContainer_.push_back(true);
}

void JsonWriter::endObject() {
    // No flag needs setting for the parent: beginObject already counted this object as one of its
    // values.
    out_ += '}';
    firstInContainer_.pop_back();
}

void JsonWriter::beginArray() {
    separate();
    out_ += '[';
    firstInContainer_.push_back(true);
}

void JsonWriter::endArray() {
    out_ += ']';
    firstInContainer_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    separate();
    appendJsonText(out_, name);
    out_ += ':';
    afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
    separate();
    appendJsonText(out_, s);
}

void JsonWriter::integer(std::int64_t v) {
    separate();
    appendJsonInteger(out_, v);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
    separate();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void JsonWriter::number(double d) {
    separate();
    appendJsonNumber(out_, d, error_);
}

namespace {

// The bytes a JSON string holds as they are: printable ASCII but the quote,
// the backslash and the three characters escaped for HTML.
struct PlainBytes {
    // Control bytes, 0x7f and all bytes of non-ASCII text stay false and so take the escaping
    // path.
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
};
constexpr PlainBytes kPlain;

}  // namespace

void appendJsonText(std::string& out, std::string_view s) {
    for (const char c : s) {
        // Nothing has been appended yet, so the whole text can still be handed to
        // appendJsonString.
        if (!kPlain.plain[static_cast<unsigned char>(c)]) {
            appendJsonString(out, s);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

void appendJsonInteger(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void appendJsonNumber(std::string& out, double d, Error& error) {
    if (!std::isfinite(d)) {
        // The first error is kept, and jsonBody checks it once the whole value is written.
        if (error.ok()) error = Error::make(ErrorKind::BadInput, "json: unsupported value: " + fmt::format("{}", d));
        out += "null";
        return;
    }
    appendEcmaNumber(out, d);
}

void JsonWriter::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::dateTime(TimePoint t) {
    separate();
    out_ += '"';
    out_ += rfc3339(t);
    out_ += '"';
}

std::string ecmaNumber(double d) {
    std::string out;
    appendEcmaNumber(out, d);
    return out;
}

void appendEcmaNumber(std::string& out, double d) {
    // Negative zero compares equal to zero, so it too is written as 0.
    if (d == 0) {
        out += '0';
        return;
    }
    // The shortest digits that read back as `d`, as d.ddde±x.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    char digitBuf[32];
    int k = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digitBuf[k++] = c;
    const std::string_view digits(digitBuf, static_cast<size_t>(k));
    int exponent = 0;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is read as part of
    // the number.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int n = exponent + 1;  // d = 0.digits × 10^n
    // A whole number, padded with zeros: 1e20 has k = 1 and n = 21, giving 1 and twenty zeros.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 1234.5 has digits 12345 and n = 4.
        out += digits.substr(0, static_cast<size_t>(n));
        out += '.';
        out += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions down to 0.000001, where n = -5 puts five zeros after the point.
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        // The rest take an exponent: 1e21 has n = 22 and gives 1e+21, 1e-7 has n = -6 and gives
        // 1e-7.
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        appendJsonInteger(out, std::abs(n - 1));
    }
}

std::string rfc3339(TimePoint t) {
    const LocalTime lt = localTime(t);
    const std::tm& tm = lt.tm;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (lt.nanos != 0) {
        // Padding to nine digits keeps the place value: 5000000 nanoseconds become 005000000, then
        // .005. The loop ends because nanos is not zero.
        std::string frac = fmt::format("{:09}", lt.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    out += tm.tm_gmtoff == 0 ? std::string("Z") : zoneOffset(tm.tm_gmtoff, ":");
    return out;
}

}  // namespace chainflow
