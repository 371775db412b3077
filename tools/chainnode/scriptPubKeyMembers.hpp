// scriptPubKeyMembers: which members an output's "scriptPubKey" object has in
// each dialect, and in which order; both kinds of chain write it by this rule.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "dialect.hpp"

enum class ScriptMember : std::uint8_t {
    Asm,
    Desc,       // current: the descriptor a node infers
    Hex,
    ReqSigs,    // 0.16: 1 for a script that pays an address
    Type,
    Addresses,  // 0.16: every address the script pays
    Address,    // current: the one address of a script that has an address form
};

// 0.16: asm, hex, reqSigs, type, addresses. Current: asm, desc, hex, address, type.
std::span<const ScriptMember> scriptPubKeyMembers(Dialect dialect);

// The member's JSON name.
std::string_view scriptMemberName(ScriptMember member);

// The names of every member of either dialect.
inline constexpr std::array<std::string_view, 7> kScriptMemberNames = {"asm",     "desc",      "hex",    "reqSigs",
                                                                      "type",    "addresses", "address"};

// Calls `writeMember(member)` for each member of `dialect` in order; it writes
// the member's key and value, or nothing when the output has no such member.
template <class WriteMember>
void writeScriptPubKeyMembers(Dialect dialect, WriteMember&& writeMember) {
    for (const ScriptMember m : scriptPubKeyMembers(dialect)) writeMember(m);
}
