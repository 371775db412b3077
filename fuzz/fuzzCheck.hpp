// fuzzCheck: the one way a fuzz target reports a broken promise. It aborts,
// so libFuzzer keeps the input and the replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

inline void fuzzCheck(bool holds, const char* promise, std::source_location at = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "%s:%u: broken promise: %s\n", at.file_name(), static_cast<unsigned>(at.line()), promise);
    std::abort();
}
