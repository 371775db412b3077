// log: one line per event on standard error, whole lines only.
#pragma once

#include <string_view>

namespace docstore {

// Writes "<UTC time> docstore: <message>" as one line. Thread-safe.
void logLine(std::string_view message);

}  // namespace docstore
