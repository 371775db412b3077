/*
 * Maps a dialect's written name to its value, matching case exactly.
 */
#include "dialect.hpp"

std::optional<Dialect> parseDialect(std::string_view text) {
    if (text == "0.16") return Dialect::V0_16;
    if (text == "current") return Dialect::Current;
    return std::nullopt;
}
