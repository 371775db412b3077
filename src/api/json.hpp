// json: the JSON writer of the API and the record-to-JSON rules.
//
// Output rules: no blanks or line breaks; object members in field order under
// their JSON names; absent lists as null, empty ones as []; integers in
// decimal; doubles in the ECMAScript Number-to-String form; date-times as
// RFC 3339 in the local zone; strings escaped with <, >, &, U+2028 and U+2029
// as \u escapes and invalid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"
#include "base/jsonString.hpp"
#include "store/models.hpp"

namespace chainflow {

// Writes JSON text into one growing buffer. A value that cannot be written
// (a double that is not finite) records an error; the text is then unusable.
class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);  // the next value is this member's
    void string(std::string_view s);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    void number(double d);
    void boolean(bool b);
    void null();
    void dateTime(TimePoint t);

    const std::string& text() const { return out_; }
    std::string takeText() { return std::move(out_); }
    const Error& error() const { return error_; }

private:
    void separate();  // a comma before every value but the first of a container

    std::string out_;
    std::vector<bool> firstInContainer_;
    bool afterKey_ = false;
    Error error_;
};

// The ECMAScript text of a finite double: 0.5, 1e-8, 5e-7, 1e+21, 123.
std::string ecmaNumber(double d);

// The pieces of JsonWriter's text, for writers of large answers that build
// their text directly: each appends to `out` what JsonWriter writes for the
// value.
void appendEcmaNumber(std::string& out, double d);
void appendJsonText(std::string& out, std::string_view s);
void appendJsonInteger(std::string& out, std::int64_t v);
// A double that is not finite is written as null and sets `error`, unless
// it holds an error already.
void appendJsonNumber(std::string& out, double d, Error& error);

// RFC 3339 in the local zone: 2009-01-03T18:15:05Z, 2009-01-03T19:15:05+01:00,
// the seconds' fraction only when it is not zero.
std::string rfc3339(TimePoint t);

template <class T>
void writeJson(JsonWriter& w, const T& value);

namespace jsondetail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace jsondetail

template <class T>
void writeJson(JsonWriter& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.number(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        w.unsignedInteger(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.integer(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        w.dateTime(value);
    } else if constexpr (jsondetail::IsOptional<T>::value) {
        if (value) writeJson(w, *value);
        else w.null();
    } else if constexpr (jsondetail::IsVector<T>::value) {
        w.beginArray();
        for (const auto& element : value) writeJson(w, element);
        w.endArray();
    } else {
        static_assert(HasFields<T>, "a record needs fields()");
        w.beginObject();
        std::apply([&](const auto&... f) { ((w.key(f.jsonName), writeJson(w, value.*(f.member))), ...); },
                   T::fields());
        w.endObject();
    }
}

// The response body of a JSON endpoint: the JSON text of `value` and a line
// end. When the text cannot be produced, the error goes to check() and the
// body is the line end alone.
template <class T>
std::string jsonBody(const T& value) {
    JsonWriter w;
    writeJson(w, value);
    if (!check(w.error())) return "\n";
    std::string body = w.takeText();
    body += '\n';
    return body;
}

}  // namespace chainflow
