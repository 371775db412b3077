/*
 * Builds compact JSON by appending to a string the caller owns. Each key or value first calls
 * separate, which decides about a comma from the last character written, so no nesting state is
 * kept. Nothing checks the order of calls: the caller must pair begins with ends and follow each
 * key with one value.
 */
#include "jsonWriter.hpp"

#include <charconv>

void JsonWriter::separate() {
    if (out_.empty()) return;
    const char last = out_.back();
    // After {"a": nothing is added, while after {"a":1 the next key gets a comma. A brace inside a
    // string cannot mislead this, because the closing quote comes last.
    if (last != '{' && last != '[' && last != ':') out_ += ',';
}

void JsonWriter::key(std::string_view name) {
    separate();
    out_ += '"';
    appendJsonEscaped(out_, name);
    out_ += "\":";
}

void JsonWriter::string(std::string_view text) {
    separate();
    out_ += '"';
    appendJsonEscaped(out_, text);
    out_ += '"';
}

void JsonWriter::hash(const Hash32& h) {
    separate();
    out_ += '"';
    appendHashHex(out_, h);
    out_ += '"';
}

void JsonWriter::int64(std::int64_t value) {
    separate();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JsonWriter::uint64(std::uint64_t value) {
    separate();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::amount(std::int64_t units) {
    separate();
    // Negating as unsigned keeps the lowest int64 defined; its magnitude does not fit the signed
    // type.
    std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    // Written apart from the digits, or -5 would lose its sign to a whole part of 0; it gives
    // -0.00000005.
    if (units < 0) out_ += '-';
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude / 100000000);
    out_.append(buf, res.ptr);
    out_ += '.';
    const std::uint64_t fraction = magnitude % 100000000;
    char digits[8];
    std::uint64_t f = fraction;
    // Filling from the right keeps leading zeros: a fraction of 5 becomes 00000005.
    for (int i = 7; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + f % 10);
        f /= 10;
    }
    out_.append(digits, 8);
}

void JsonWriter::number(double value) {
    separate();
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
        // as unsigned they are copied unchanged, which keeps UTF-8 intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
}
