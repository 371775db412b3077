/*
 * Holds the member order of each dialect as a constant array and hands it out as a span, which
 * stays valid for the whole run.
 */
#include "scriptPubKeyMembers.hpp"

namespace {

constexpr std::array kV016Members = {ScriptMember::Asm, ScriptMember::Hex, ScriptMember::ReqSigs, ScriptMember::Type,
                                     ScriptMember::Addresses};
constexpr std::array kCurrentMembers = {ScriptMember::Asm, ScriptMember::Desc, ScriptMember::Hex, ScriptMember::Address,
                                        ScriptMember::Type};

}  // namespace

std::span<const ScriptMember> scriptPubKeyMembers(Dialect dialect) {
    switch (dialect) {
        case Dialect::V0_16: return kV016Members;
        case Dialect::Current: return kCurrentMembers;
    }
    return kV016Members;
}

// The enumerator's value is the index, so the enum and kScriptMemberNames must keep the same
// order: ReqSigs is 3 and gives "reqSigs".
std::string_view scriptMemberName(ScriptMember member) {
    return kScriptMemberNames[static_cast<std::size_t>(member)];
}
