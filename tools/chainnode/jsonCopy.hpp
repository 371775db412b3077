// jsonCopy: writes a parsed JSON value back out through the JsonWriter.
#pragma once

#include <simdjson.h>

#include "jsonWriter.hpp"

// Integers come out exactly; fractional numbers in their shortest form.
void writeElement(JsonWriter& w, simdjson::dom::element e);
