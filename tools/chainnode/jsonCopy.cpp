/*
 * Walks a parsed simdjson value depth first and replays it as JsonWriter calls, which place the
 * commas; recursion goes as deep as the value is nested.
 */
#include "jsonCopy.hpp"

using simdjson::dom::element;
using simdjson::dom::element_type;

void writeElement(JsonWriter& w, element e) {
    switch (e.type()) {
        case element_type::ARRAY: {
            // The switch has already established the type, so value_unsafe can skip the error
            // check here and in the cases below.
            const simdjson::dom::array items = e.get_array().value_unsafe();
            w.beginArray();
            for (element child : items) writeElement(w, child);
            w.endArray();
            break;
        }
        case element_type::OBJECT: {
            const simdjson::dom::object fields = e.get_object().value_unsafe();
            w.beginObject();
            for (auto field : fields) {
                w.key(field.key);
                writeElement(w, field.value);
            }
            w.endObject();
            break;
        }
        case element_type::INT64: w.int64(e.get_int64().value_unsafe()); break;
        // simdjson reports this type only for integers too large for a signed 64-bit value.
        case element_type::UINT64: w.uint64(e.get_uint64().value_unsafe()); break;
        case element_type::DOUBLE: w.number(e.get_double().value_unsafe()); break;
        case element_type::STRING: w.string(e.get_string().value_unsafe()); break;
        case element_type::BOOL: w.boolean(e.get_bool().value_unsafe()); break;
        case element_type::NULL_VALUE: w.null(); break;
    }
}
