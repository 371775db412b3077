// errors: the one error type chainnode's fallible calls return.
#pragma once

#include <string>
#include <utility>

// Empty on success; otherwise one line a person can act on.
struct [[nodiscard]] Error {
    std::string text;

    bool ok() const { return text.empty(); }
    static Error none() { return {}; }
    static Error make(std::string text) { return Error{std::move(text)}; }
};
