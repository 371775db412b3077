// jsonWriter: JSON text appended straight into one output string, in the
// forms a Bitcoin-style node writes (compact, amounts with 8 decimals).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hash.hpp"

// Inserts the comma between members and elements by itself: a value or key
// that follows another value gets one. Writes no whitespace.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void beginObject() { separate(); out_ += '{'; }
    void endObject() { out_ += '}'; }
    void beginArray() { separate(); out_ += '['; }
    void endArray() { out_ += ']'; }
    void key(std::string_view name);

    void string(std::string_view text);
    void hash(const Hash32& h);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A count of the smallest unit as coins with exactly 8 decimals: 150000000 -> 1.50000000.
    void amount(std::int64_t units);
    // Shortest text that reads back as the same double.
    void number(double value);
    // Already valid JSON text, written as it is.
    void raw(std::string_view json);

    std::string& out() { return out_; }

private:
    void separate();
    std::string& out_;
};

// Appends `text` as a JSON string body (without the quotes), escaping as the node does.
void appendJsonEscaped(std::string& out, std::string_view text);
