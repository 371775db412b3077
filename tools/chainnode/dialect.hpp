// dialect: which node version chainnode answers as. The 0.16 dialect is the
// default; the current one answers as a node of version 31.0 does.
#pragma once

#include <optional>
#include <string_view>

enum class Dialect {
    V0_16,    // addresses lists, reqSigs, listaccounts; no witness data
    Current,  // one address, desc, segwit outputs and witnesses, weight, no listaccounts
};

// "0.16" or "current"; nullopt for anything else.
std::optional<Dialect> parseDialect(std::string_view text);
