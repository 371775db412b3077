/*
 * Classifies an output script by its byte pattern and turns what it names into address text for a
 * network. solve does the matching and returns a type with views of the keys, hash or witness
 * program inside the script. readOutputScript then encodes those views with the network's
 * prefixes, while scriptTypeOf keeps the type alone. The script's bytes must stay alive during a
 * call, but the results own their text.
 */
#include "txformat/outputScript.hpp"

namespace chainflow {

namespace {

constexpr std::uint8_t kOp0 = 0x00;
constexpr std::uint8_t kOpPushData1 = 0x4c;
constexpr std::uint8_t kOpPushData2 = 0x4d;
constexpr std::uint8_t kOpPushData4 = 0x4e;
constexpr std::uint8_t kOp1 = 0x51;
constexpr std::uint8_t kOp16 = 0x60;
constexpr std::uint8_t kOpReturn = 0x6a;
constexpr std::uint8_t kOpDup = 0x76;
constexpr std::uint8_t kOpEqual = 0x87;
constexpr std::uint8_t kOpEqualVerify = 0x88;
constexpr std::uint8_t kOpHash160 = 0xa9;
constexpr std::uint8_t kOpCheckSig = 0xac;
constexpr std::uint8_t kOpCheckMultisig = 0xae;

// A public key of a size and first byte a node accepts: compressed (33
// bytes, 02 or 03) or uncompressed (65 bytes, 04, or the hybrid 06 and 07).
bool isPubKey(Bytes key) {
    if (key.size() == 33) return key[0] == 0x02 || key[0] == 0x03;
    if (key.size() == 65) return key[0] == 0x04 || key[0] == 0x06 || key[0] == 0x07;
    return false;
}

// Maps 0x00 to 0 and 0x51 to 0x60 to 1 to 16; every other opcode gives -1, which callers use as
// "not a number".
int smallNumber(std::uint8_t op) { return op == kOp0 ? 0 : op >= kOp1 && op <= kOp16 ? op - kOp1 + 1 : -1; }

// True when every operation after `from` is a push (OP_16 and below) whose
// data lies inside the script.
bool pushesOnly(Bytes script, std::size_t from) {
    std::size_t at = from;
    while (at < script.size()) {
        // For the bytes 4d 02 00 aa bb, the opcode announces a 2-byte length, the length reads as
        // 2, and the walk ends exactly at the script's end.
        const std::uint8_t op = script[at++];
        if (op > kOp16) return false;
        std::size_t length = 0;
        if (op < kOpPushData1) length = op;
        else if (op == kOpPushData1 || op == kOpPushData2 || op == kOpPushData4) {
            const std::size_t width = op == kOpPushData1 ? 1 : op == kOpPushData2 ? 2 : 4;
            // at never exceeds the script's size, so this subtraction cannot wrap; adding an
            // untested length to at could.
            if (script.size() - at < width) return false;
            for (std::size_t i = 0; i < width; ++i) length |= std::size_t{script[at + i]} << (8 * i);
            at += width;
        }
        if (script.size() - at < length) return false;
        at += length;
    }
    return true;
}

// The keys of a bare multisig script, m-of-n with 1 <= m <= n <= 16; none
// when the script is not one.
std::optional<std::vector<Bytes>> multisigKeys(Bytes script) {
    // The length test comes first, so that the first byte, the one before last and the last all
    // exist.
    if (script.size() < 3 || script.back() != kOpCheckMultisig) return std::nullopt;
    const int m = smallNumber(script[0]);
    const int n = smallNumber(script[script.size() - 2]);
    // This also rejects opcodes that are not numbers: -1 for m fails the first test, and -1 for n
    // is below any valid m.
    if (m < 1 || n < m) return std::nullopt;
    std::vector<Bytes> keys;
    std::size_t at = 1;
    // Walks the key pushes and stops at the opcode for n. With three compressed keys the script
    // has 105 bytes and at takes the values 1, 35, 69 and 103.
    while (at < script.size() - 2) {
        const std::size_t length = script[at];
        // The push byte is itself the key's length. Bounding it by size - 2 keeps a key from
        // running into the closing n and opcode.
        if ((length != 33 && length != 65) || script.size() - 2 - (at + 1) < length) return std::nullopt;
        const Bytes key = script.subspan(at + 1, length);
        if (!isPubKey(key)) return std::nullopt;
        keys.push_back(key);
        at += 1 + length;
    }
    // The pushes must match the stated n exactly, which also caps the keys at 16.
    if (static_cast<int>(keys.size()) != n) return std::nullopt;
    return keys;
}

// The spans point into the script given to solve, so a Solved must not outlive those bytes. Fields
// that don't apply to the type keep their empty value or -1.
struct Solved {
    ScriptType type = ScriptType::Nonstandard;
    std::vector<Bytes> keys;  // pay-to-pubkey and multisig
    Bytes hash;               // the hash kinds
    int witnessVersion = -1;  // witness kinds
};

// Tries the patterns in turn and returns at the first match; a script that fits none gets the
// default, Nonstandard. Each pattern checks the size before it indexes, so an empty script is
// handled too.
Solved solve(Bytes script) {
    const std::size_t size = script.size();
    if (size == 25 && script[0] == kOpDup && script[1] == kOpHash160 && script[2] == 20 && script[23] == kOpEqualVerify &&
        script[24] == kOpCheckSig)
        return {ScriptType::PubKeyHash, {}, script.subspan(3, 20), -1};
    if (size == 23 && script[0] == kOpHash160 && script[1] == 20 && script[22] == kOpEqual)
        return {ScriptType::ScriptHash, {}, script.subspan(2, 20), -1};
    // A witness output is a version opcode and one direct push of 2 to 40 bytes that fills the
    // rest, hence the total of 4 to 42.
    if (size >= 4 && size <= 42 && smallNumber(script[0]) >= 0 && script[1] + 2u == size && script[1] >= 2) {
        const int version = smallNumber(script[0]);
        const Bytes program = script.subspan(2);
        if (version == 0 && program.size() == 20) return {ScriptType::WitnessKeyHash, {}, program, 0};
        if (version == 0 && program.size() == 32) return {ScriptType::WitnessScriptHash, {}, program, 0};
        if (version == 1 && program.size() == 32) return {ScriptType::Taproot, {}, program, 1};
        // This has to precede the general case below, which would otherwise claim this version 1
        // program as WitnessUnknown.
        if (version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73)
            return {ScriptType::Anchor, {}, program, 1};
        if (version != 0) return {ScriptType::WitnessUnknown, {}, program, version};
        // Version 0 is defined only for 20 and 32 bytes, so other lengths are Nonstandard rather
        // than an unknown witness kind.
        return {};
    }
    // A lone OP_RETURN counts as well, because pushesOnly then has nothing left to examine.
    if (size >= 1 && script[0] == kOpReturn && pushesOnly(script, 1)) return {ScriptType::NullData, {}, {}, -1};
    // The first byte is the key's push length: 33 in a 35-byte script, 65 in a 67-byte one.
    if ((size == 35 || size == 67) && script[0] + 2u == size && script[size - 1] == kOpCheckSig &&
        isPubKey(script.subspan(1, size - 2)))
        return {ScriptType::PubKey, {script.subspan(1, size - 2)}, {}, -1};
    if (auto keys = multisigKeys(script)) return {ScriptType::Multisig, std::move(*keys), {}, -1};
    return {};
}

}  // namespace

std::string_view scriptTypeName(ScriptType type) {
    switch (type) {
        case ScriptType::PubKey: return "p2pk";
        case ScriptType::PubKeyHash: return "p2pkh";
        case ScriptType::ScriptHash: return "p2sh";
        case ScriptType::Multisig: return "multisig";
        case ScriptType::WitnessKeyHash: return "p2wpkh";
        case ScriptType::WitnessScriptHash: return "p2wsh";
        case ScriptType::Taproot: return "p2tr";
        case ScriptType::WitnessUnknown: return "witness_unknown";
        case ScriptType::Anchor: return "anchor";
        case ScriptType::NullData: return "nulldata";
        case ScriptType::Nonstandard: return "nonstandard";
    }
    return "nonstandard";
}

ScriptType scriptTypeOf(Bytes script) { return solve(script).type; }

OutputPayee readOutputScript(Bytes script, Network network) {
    const Solved solved = solve(script);
    const AddressPrefixes prefixes = prefixesOf(network);
    OutputPayee payee{solved.type, {}};
    switch (solved.type) {
        case ScriptType::PubKey:
        case ScriptType::Multisig:
            // Keys are hashed exactly as they are serialized, so the compressed and uncompressed
            // forms of one key give different addresses. A key listed twice yields its address
            // twice.
            for (Bytes key : solved.keys) payee.addresses.push_back(base58Check(prefixes.pubkeyHash, hash160(key)));
            break;
        case ScriptType::PubKeyHash: payee.addresses.push_back(base58Check(prefixes.pubkeyHash, solved.hash)); break;
        case ScriptType::ScriptHash: payee.addresses.push_back(base58Check(prefixes.scriptHash, solved.hash)); break;
        // The version chooses between bech32 and bech32m inside segwitAddress, so all witness
        // kinds share this branch.
        case ScriptType::WitnessKeyHash:
        case ScriptType::WitnessScriptHash:
        case ScriptType::Taproot:
        case ScriptType::WitnessUnknown:
        case ScriptType::Anchor:
            if (auto address = segwitAddress(prefixes.hrp, solved.witnessVersion, solved.hash))
                payee.addresses.push_back(std::move(*address));
            break;
        case ScriptType::NullData:
        case ScriptType::Nonstandard: break;
    }
    return payee;
}

}  // namespace chainflow
