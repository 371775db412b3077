/*
 * Builds the scripts, witness stacks and addresses for a generated chain's outputs and inputs.
 * Keys, hashes and signatures are not stored but derived on each call from the chain's keys mixed
 * with an address, transaction or input number, so the same numbers give the same bytes each time.
 * Script builders append the raw bytes and the readable text side by side. The size functions
 * state lengths without building anything, so they have to change together with the builders.
 */
#include "generatedScripts.hpp"

#include <algorithm>

#include "base58.hpp"
#include "bech32.hpp"
#include "hash.hpp"
#include "ripemd160.hpp"
#include "sha256.hpp"

namespace {

constexpr std::uint8_t kPubKeyHashVersion = 0x6f;
constexpr std::uint8_t kScriptHashVersion = 0xc4;
constexpr std::string_view kRegtestHrp = "bcrt";
// Doubled address numbers stay below 2^33 and never reach this bit. For address 5, payloadOf mixes
// 11 for a script hash, witnessKeyHashOf this bit with 10 and taprootKeyOf this bit with 11, all
// under the same key.
constexpr std::uint64_t kWitnessDomain = 0x8000'0000'0000'0000ULL;  // keeps witness programs apart from legacy payloads

using Signature = std::array<std::uint8_t, 70>;  // DER without the sighash byte

// A pay-to-pubkey-hash address carries the hash of the address's key, as a
// real one does, so the addresses of its pay-to-pubkey and multisig outputs (a
// node derives them from the keys in the script) are the same texts. A
// pay-to-script-hash payload is made up, not the hash of the redeem script its spends show.
Payload payloadOf(const GeneratedChain& c, std::uint32_t address, bool scriptHash) {
    if (!scriptHash) {
        const PubKey pk = pubKeyOf(c, address);
        return hash160(pk.data(), pk.size());
    }
    Payload p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(2 * std::uint64_t{address} + 1));
    return p;
}

using WitnessScript = std::array<std::uint8_t, 35>;  // <pubkey> OP_CHECKSIG

// Made-up bytes, not the hash of the key that witnessOf shows for this address.
Payload witnessKeyHashOf(const GeneratedChain& c, std::uint32_t address) {
    Payload p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(kWitnessDomain | (2 * std::uint64_t{address})));
    return p;
}


// The push length 0x21, the 33-byte key and OP_CHECKSIG: 1 + 33 + 1 = 35. The output's program and
// the witness of its spend both come from here, so they agree.
WitnessScript witnessScriptOf(const GeneratedChain& c, std::uint32_t address) {
    const PubKey pk = pubKeyOf(c, address);
    WitnessScript s;
    s[0] = 0x21;
    std::copy(pk.begin(), pk.end(), s.begin() + 1);
    s[34] = 0xac;
    return s;
}

// The one program a pay-to-witness-script-hash output carries: the digest of its script.
Program32 witnessScriptHashOf(const GeneratedChain& c, std::uint32_t address) {
    const WitnessScript script = witnessScriptOf(c, address);
    return sha256(script.data(), script.size());
}

// Has the form of a DER signature but signs nothing. 0x44 is 68: two integers of 32 bytes, each
// with 2 bytes of tag and length. Within a chain the result depends on the input number alone, so
// repeated answers agree.
Signature signatureOf(const GeneratedChain& c, std::uint64_t inputIndex) {
    Signature sig;
    sig[0] = 0x30;
    sig[1] = 0x44;
    sig[2] = 0x02;
    sig[3] = 0x20;
    fillBytes(sig.data() + 4, 32, c.bytesKeys.fillKeys[2] ^ mix64(inputIndex));
    // A set top bit would make the integer negative, and DER would then need a zero byte in front
    // and a greater length. Clearing it keeps the size fixed, on which scriptSigBytes and
    // witnessBytes rely.
    sig[4] &= 0x7f;
    sig[36] = 0x02;
    sig[37] = 0x20;
    fillBytes(sig.data() + 38, 32, c.bytesKeys.permuteKey ^ mix64(inputIndex));
    sig[38] &= 0x7f;
    return sig;
}

template <std::size_t N>
void pushData(Script& s, const std::array<std::uint8_t, N>& data) {
    // Lengths 1 to 75 are their own push opcode; 76 is OP_PUSHDATA1, which needs a separate length
    // byte.
    static_assert(N < 76, "direct pushes only");
    s.bytes += static_cast<char>(N);
    s.bytes.append(reinterpret_cast<const char*>(data.data()), N);
}

template <std::size_t N>
void asmHex(Script& s, const std::array<std::uint8_t, N>& data) {
    appendHex(s.asmText, data.data(), N);
}

// A segwit output: the version as its opcode (OP_0, or OP_1 to OP_16), then
// the program as one push.
template <std::size_t N>
void witnessProgram(Script& s, int version, const std::array<std::uint8_t, N>& program) {
    // Version 0 is the byte 0x00 and version 1 is 0x51. With the push length, a 20-byte program
    // gives 22 bytes and a 32-byte one 34, as scriptPubKeyBytes states.
    s.bytes += static_cast<char>(version == 0 ? 0 : 0x50 + version);
    pushData(s, program);
    s.asmText = std::to_string(version) + " ";
    asmHex(s, program);
}

void asmWord(Script& s, std::string_view word) {
    if (!s.asmText.empty()) s.asmText += ' ';
    s.asmText += word;
}

// A transaction gets at most one NullData output, so its index is enough to vary the data.
std::array<std::uint8_t, 32> commitmentOf(const GeneratedChain& c, std::uint64_t txIndex) {
    std::array<std::uint8_t, 32> data;
    fillBytes(data.data(), data.size(), c.merkleIds.permuteKey ^ mix64(txIndex));
    return data;
}

}  // namespace

PubKey pubKeyOf(const GeneratedChain& c, std::uint32_t address) {
    PubKey pk;
    fillBytes(pk.data() + 1, 32, c.bytesKeys.fillKeys[0] ^ mix64(address));
    // Compressed keys begin with 0x02 or 0x03; here the low bit of the next byte picks one, so
    // 0x07 there gives 0x03.
    pk[0] = static_cast<std::uint8_t>(0x02 | (pk[1] & 1));
    return pk;
}

Program32 taprootKeyOf(const GeneratedChain& c, std::uint32_t address) {
    Program32 p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(kWitnessDomain | (2 * std::uint64_t{address} + 1)));
    return p;
}

std::string addressText(const GeneratedChain& c, std::uint32_t address, bool scriptHash) {
    return base58CheckAddress(scriptHash ? kScriptHashVersion : kPubKeyHashVersion, payloadOf(c, address, scriptHash));
}

// addTx asks this to decide whether change is possible, and with that whether a random number is
// drawn, so a different answer for a kind changes the generated chain.
bool paysAddress(OutputKind kind) {
    switch (kind) {
        case OutputKind::Nonstandard:
        case OutputKind::NullData: return false;
        case OutputKind::PubKey:
        case OutputKind::PubKeyHash:
        case OutputKind::ScriptHash:
        case OutputKind::Multisig:
        case OutputKind::WitnessKeyHash:
        case OutputKind::WitnessScriptHash:
        case OutputKind::Taproot: return true;
    }
    return false;
}

bool isWitnessKind(OutputKind kind) {
    return kind == OutputKind::WitnessKeyHash || kind == OutputKind::WitnessScriptHash || kind == OutputKind::Taproot;
}

// The one address of a segwit output.
std::string segwitAddressOf(const GeneratedChain& c, const GenOutput& o) {
    switch (o.kind) {
        case OutputKind::WitnessKeyHash: return segwitAddress(kRegtestHrp, 0, witnessKeyHashOf(c, o.address));
        case OutputKind::WitnessScriptHash: return segwitAddress(kRegtestHrp, 0, witnessScriptHashOf(c, o.address));
        case OutputKind::Taproot: return segwitAddress(kRegtestHrp, 1, taprootKeyOf(c, o.address));
        case OutputKind::PubKey:
        case OutputKind::PubKeyHash:
        case OutputKind::ScriptHash:
        case OutputKind::Multisig:
        case OutputKind::Nonstandard:
        case OutputKind::NullData: break;
    }
    return {};
}

// Has to match what scriptPubKey writes: PubKeyHash is 3 + 20 + 2, Multisig 1 + 34 + 34 + 2 and
// NullData 6 + 32.
std::size_t scriptPubKeyBytes(OutputKind kind) {
    switch (kind) {
        case OutputKind::PubKey: return 35;
        case OutputKind::PubKeyHash: return 25;
        case OutputKind::ScriptHash: return 23;
        case OutputKind::Multisig: return 71;
        case OutputKind::Nonstandard: return 1;
        case OutputKind::NullData: return 38;
        case OutputKind::WitnessKeyHash: return 22;
        case OutputKind::WitnessScriptHash: return 34;
        case OutputKind::Taproot: return 34;
    }
    return 0;
}

// A signature with its sighash byte and push length takes 72. PubKeyHash adds 34 for the key,
// Multisig 1 for the leading zero, and ScriptHash that zero and 38 for the redeem script: 1 + 72 +
// 38 = 111.
std::size_t scriptSigBytes(OutputKind spent) {
    switch (spent) {
        case OutputKind::PubKey: return 72;
        case OutputKind::PubKeyHash: return 106;
        case OutputKind::ScriptHash: return 111;
        case OutputKind::Multisig: return 73;
        case OutputKind::Nonstandard:
        case OutputKind::NullData:
        case OutputKind::WitnessKeyHash:
        case OutputKind::WitnessScriptHash:
        case OutputKind::Taproot: return 0;
    }
    return 0;
}

// The bytes of one input's witness stack: the item count, then each item with its length.
std::size_t witnessBytes(OutputKind spent) {
    // Adds a length byte for each item, since the items witnessOf returns carry none. The 1 for
    // legacy kinds is a zero item count, which the segwit format writes for such inputs when
    // another input of the transaction has a witness.
    switch (spent) {
        case OutputKind::WitnessKeyHash: return 1 + 1 + 71 + 1 + 33;
        case OutputKind::WitnessScriptHash: return 1 + 1 + 71 + 1 + 35;
        case OutputKind::Taproot: return 1 + 1 + 64;
        case OutputKind::PubKey:
        case OutputKind::PubKeyHash:
        case OutputKind::ScriptHash:
        case OutputKind::Multisig:
        case OutputKind::Nonstandard:
        case OutputKind::NullData: return 1;  // an empty stack
    }
    return 1;
}

// `txIndex` matters only for NullData; the other kinds with a payload depend on the address
// number, so two outputs of one kind and address have equal scripts.
Script scriptPubKey(const GeneratedChain& c, const GenOutput& o, std::uint64_t txIndex) {
    Script s;
    switch (o.kind) {
        case OutputKind::PubKey: {
            const PubKey pk = pubKeyOf(c, o.address);
            pushData(s, pk);
            s.bytes += '\xac';
            asmHex(s, pk);
            asmWord(s, "OP_CHECKSIG");
            break;
        }
        case OutputKind::PubKeyHash: {
            const Payload p = payloadOf(c, o.address, false);
            s.bytes += "\x76\xa9";
            pushData(s, p);
            s.bytes += "\x88\xac";
            s.asmText = "OP_DUP OP_HASH160 ";
            asmHex(s, p);
            asmWord(s, "OP_EQUALVERIFY OP_CHECKSIG");
            break;
        }
        case OutputKind::ScriptHash: {
            const Payload p = payloadOf(c, o.address, true);
            s.bytes += '\xa9';
            pushData(s, p);
            s.bytes += '\x87';
            s.asmText = "OP_HASH160 ";
            asmHex(s, p);
            asmWord(s, "OP_EQUAL");
            break;
        }
        case OutputKind::Multisig: {
            const PubKey a = pubKeyOf(c, o.address);
            const PubKey b = pubKeyOf(c, o.address + 1);
            s.bytes += '\x51';
            pushData(s, a);
            pushData(s, b);
            s.bytes += "\x52\xae";
            s.asmText = "1 ";
            asmHex(s, a);
            s.asmText += ' ';
            asmHex(s, b);
            asmWord(s, "2 OP_CHECKMULTISIG");
            break;
        }
        case OutputKind::Nonstandard:
            // OP_1 alone succeeds with nothing supplied, which is why scriptSig and witnessOf stay
            // empty for this kind.
            s.bytes += '\x51';
            s.asmText.assign(1, '1');  // not = "1": g++ 12 at -O3 sees a false overlap there (-Wrestrict)
            break;
        case OutputKind::NullData: {
            const auto data = commitmentOf(c, txIndex);
            // OP_RETURN, then one push of 0x24 = 36 bytes: 4 fixed bytes and the 32 of `data`.
            // Being one push, they stand in the text without a space between them.
            s.bytes += "\x6a\x24\xaa\x21\xa9\xed";
            s.bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
            s.asmText = "OP_RETURN aa21a9ed";
            asmHex(s, data);
            break;
        }
        case OutputKind::WitnessKeyHash:
            witnessProgram(s, 0, witnessKeyHashOf(c, o.address));
            break;
        case OutputKind::WitnessScriptHash:
            witnessProgram(s, 0, witnessScriptHashOf(c, o.address));
            break;
        case OutputKind::Taproot:
            witnessProgram(s, 1, taprootKeyOf(c, o.address));
            break;
    }
    return s;
}

// The witness stack of an input that spends `spent`; empty for a legacy output.
std::vector<std::string> witnessOf(const GeneratedChain& c, const GenOutput& spent, std::uint64_t inputIndex) {
    std::vector<std::string> stack;
    auto item = [&](const std::uint8_t* data, std::size_t size) {
        stack.emplace_back(reinterpret_cast<const char*>(data), size);
    };
    if (spent.kind == OutputKind::WitnessKeyHash || spent.kind == OutputKind::WitnessScriptHash) {
        const Signature sig = signatureOf(c, inputIndex);
        item(sig.data(), sig.size());
        stack.back() += '\x01';  // SIGHASH_ALL
        if (spent.kind == OutputKind::WitnessKeyHash) {
            const PubKey pk = pubKeyOf(c, spent.address);
            item(pk.data(), pk.size());
        } else {
            const WitnessScript script = witnessScriptOf(c, spent.address);
            item(script.data(), script.size());
        }
    } else if (spent.kind == OutputKind::Taproot) {
        std::array<std::uint8_t, 64> sig;  // a key-path signature, default sighash
        // The top bit keeps the mixed number apart from that of signatureOf, which uses the plain
        // input number under the same key.
        fillBytes(sig.data(), sig.size(), c.bytesKeys.fillKeys[2] ^ mix64(kWitnessDomain | inputIndex));
        item(sig.data(), sig.size());
    }
    return stack;
}

Script scriptSig(const GeneratedChain& c, const GenOutput& spent, std::uint64_t inputIndex) {
    Script s;
    if (spent.kind == OutputKind::Nonstandard || spent.kind == OutputKind::NullData || isWitnessKind(spent.kind)) return s;
    const Signature sig = signatureOf(c, inputIndex);
    std::array<std::uint8_t, 71> push;
    std::copy(sig.begin(), sig.end(), push.begin());
    push[70] = 0x01;  // SIGHASH_ALL
    const bool leadingZero = spent.kind == OutputKind::ScriptHash || spent.kind == OutputKind::Multisig;
    if (leadingZero) {
        // OP_CHECKMULTISIG takes one item more than it uses, so the spend starts with an empty
        // push; the redeem script of ScriptHash is a multisig too. The zero is appended as a char,
        // because a string literal would end at it and add nothing.
        s.bytes += '\0';
        s.asmText = "0 ";
    }
    pushData(s, push);
    // The text shows the sighash byte as [ALL], so only the 70 bytes before it are written as hex.
    appendHex(s.asmText, sig.data(), sig.size());
    s.asmText += "[ALL]";
    if (spent.kind == OutputKind::PubKeyHash) {
        const PubKey pk = pubKeyOf(c, spent.address);
        pushData(s, pk);
        s.asmText += ' ';
        asmHex(s, pk);
    } else if (spent.kind == OutputKind::ScriptHash) {
        // The redeem script: a 1-of-1 multisig.
        const PubKey pk = pubKeyOf(c, spent.address);
        std::array<std::uint8_t, 37> redeem;
        redeem[0] = 0x51;
        redeem[1] = 0x21;
        std::copy(pk.begin(), pk.end(), redeem.begin() + 2);
        redeem[35] = 0x51;
        redeem[36] = 0xae;
        pushData(s, redeem);
        s.asmText += ' ';
        asmHex(s, redeem);
    }
    return s;
}

// The height as a script number, then an extra-nonce push, as regtest miners write it.
std::string coinbaseScript(std::uint64_t height) {
    std::string s;
    if (height == 0) {
        s += '\0';
    } else if (height <= 16) {
        s += static_cast<char>(0x50 + height);
    } else {
        std::string num;
        for (std::uint64_t v = height; v != 0; v >>= 8) num += static_cast<char>(v & 0xff);
        // The top bit of the last byte is the sign of a script number, so a zero byte is added to
        // keep the height positive: 200 is c8 and becomes 02 c8 00 with its length, while 500
        // needs none and becomes 02 f4 01.
        if (static_cast<unsigned char>(num.back()) & 0x80) num += '\0';
        s += static_cast<char>(num.size());
        s += num;
    }
    s += "\x01\x01";
    return s;
}
