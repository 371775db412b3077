// testName: a case's name as a parameterized test's name.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace chainflow {

// `name` with every character but letters and digits turned into '_'.
inline std::string testName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return out;
}

}  // namespace chainflow
