#include "api/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/localTime.hpp"

namespace chainflow {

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
    appendJsonString(out_, name);
    out_ += ':';
    afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
    separate();
    appendJsonString(out_, s);
}

void JsonWriter::integer(std::int64_t v) {
    separate();
    out_ += std::to_string(v);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
}

void JsonWriter::number(double d) {
    separate();
    if (!std::isfinite(d)) {
        if (error_.ok()) error_ = Error::make(ErrorKind::BadInput, "json: unsupported value: " + fmt::format("{}", d));
        out_ += "null";
        return;
    }
    out_ += ecmaNumber(d);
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
    if (d == 0) return "0";
    // The shortest digits that read back as `d`, as d.ddde±x.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // d = 0.digits × 10^n
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<size_t>(n));
        out += '.';
        out += digits.substr(static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

std::string rfc3339(TimePoint t) {
    const LocalTime lt = localTime(t);
    const std::tm& tm = lt.tm;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (lt.nanos != 0) {
        std::string frac = fmt::format("{:09}", lt.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    out += tm.tm_gmtoff == 0 ? std::string("Z") : zoneOffset(tm.tm_gmtoff, ":");
    return out;
}

}  // namespace chainflow
