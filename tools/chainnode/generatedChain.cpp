#include "generatedChain.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base58.hpp"
#include "bech32.hpp"
#include "serialization.hpp"
#include "sha256.hpp"

namespace {

constexpr std::int64_t kSubsidy = 50 * 100'000'000LL;
constexpr std::uint32_t kFinalSequence = 0xffffffff;
constexpr std::uint32_t kWalletSequence = 0xfffffffe;
constexpr std::uint32_t kHotAddresses = 16;  // reused again and again: long upstream chains, cycles
constexpr std::uint32_t kMinerAddresses = 8;
constexpr std::uint8_t kPubKeyHashVersion = 0x6f;
constexpr std::uint8_t kScriptHashVersion = 0xc4;
constexpr std::string_view kRegtestHrp = "bcrt";
constexpr std::uint64_t kWitnessDomain = 0x8000'0000'0000'0000ULL;  // keeps witness programs apart from legacy payloads

// xoshiro256**: fast, and the same sequence on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        for (auto& s : s_) {
            seed = mix64(seed);
            s = seed;
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform enough in [0, n); n > 0.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// ---- scripts -------------------------------------------------------------

using PubKey = std::array<std::uint8_t, 33>;
using Payload = std::array<std::uint8_t, 20>;
using Signature = std::array<std::uint8_t, 70>;  // DER without the sighash byte

PubKey pubKeyOf(const GeneratedChain& c, std::uint32_t address) {
    PubKey pk;
    fillBytes(pk.data() + 1, 32, c.bytesKeys.fillKeys[0] ^ mix64(address));
    pk[0] = static_cast<std::uint8_t>(0x02 | (pk[1] & 1));
    return pk;
}

Payload payloadOf(const GeneratedChain& c, std::uint32_t address, bool scriptHash) {
    Payload p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(2 * std::uint64_t{address} + (scriptHash ? 1 : 0)));
    return p;
}

using Program32 = std::array<std::uint8_t, 32>;
using WitnessScript = std::array<std::uint8_t, 35>;  // <pubkey> OP_CHECKSIG

Payload witnessKeyHashOf(const GeneratedChain& c, std::uint32_t address) {
    Payload p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(kWitnessDomain | (2 * std::uint64_t{address})));
    return p;
}

Program32 taprootKeyOf(const GeneratedChain& c, std::uint32_t address) {
    Program32 p;
    fillBytes(p.data(), p.size(), c.bytesKeys.fillKeys[1] ^ mix64(kWitnessDomain | (2 * std::uint64_t{address} + 1)));
    return p;
}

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

Signature signatureOf(const GeneratedChain& c, std::uint64_t inputIndex) {
    Signature sig;
    sig[0] = 0x30;
    sig[1] = 0x44;
    sig[2] = 0x02;
    sig[3] = 0x20;
    fillBytes(sig.data() + 4, 32, c.bytesKeys.fillKeys[2] ^ mix64(inputIndex));
    sig[4] &= 0x7f;
    sig[36] = 0x02;
    sig[37] = 0x20;
    fillBytes(sig.data() + 38, 32, c.bytesKeys.permuteKey ^ mix64(inputIndex));
    sig[38] &= 0x7f;
    return sig;
}

std::string addressText(const GeneratedChain& c, std::uint32_t address, bool scriptHash) {
    return base58CheckAddress(scriptHash ? kScriptHashVersion : kPubKeyHashVersion, payloadOf(c, address, scriptHash));
}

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

struct Script {
    std::string bytes;
    std::string asmText;
};

template <std::size_t N>
void pushData(Script& s, const std::array<std::uint8_t, N>& data) {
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
    s.bytes += static_cast<char>(version == 0 ? 0 : 0x50 + version);
    pushData(s, program);
    s.asmText = std::to_string(version) + " ";
    asmHex(s, program);
}

void asmWord(Script& s, std::string_view word) {
    if (!s.asmText.empty()) s.asmText += ' ';
    s.asmText += word;
}

constexpr std::size_t scriptPubKeyBytes(OutputKind kind) {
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

constexpr std::size_t scriptSigBytes(OutputKind spent) {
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
constexpr std::size_t witnessBytes(OutputKind spent) {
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
constexpr std::size_t kCoinbaseWitnessBytes = 1 + 1 + 32;  // the witness reserved value

std::array<std::uint8_t, 32> commitmentOf(const GeneratedChain& c, std::uint64_t txIndex) {
    std::array<std::uint8_t, 32> data;
    fillBytes(data.data(), data.size(), c.merkleIds.permuteKey ^ mix64(txIndex));
    return data;
}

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
            s.bytes += '\x51';
            s.asmText = "1";
            break;
        case OutputKind::NullData: {
            const auto data = commitmentOf(c, txIndex);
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
        s.bytes += '\0';
        s.asmText = "0 ";
    }
    pushData(s, push);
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
        if (static_cast<unsigned char>(num.back()) & 0x80) num += '\0';
        s += static_cast<char>(num.size());
        s += num;
    }
    s += "\x01\x01";
    return s;
}

// ---- transaction layout --------------------------------------------------

struct TxView {
    std::uint64_t index;
    std::uint64_t height;
    std::uint32_t firstInput, inputCount;
    std::uint32_t firstOutput, outputCount;
    bool coinbase;
};

TxView viewOf(const GeneratedChain& c, std::uint64_t index) {
    const GenTx& t = c.txs[index];
    const GenTx& next = c.txs[index + 1];
    TxView v;
    v.index = index;
    v.height = blockOfTx(c, index);
    v.firstInput = t.firstInput;
    v.inputCount = next.firstInput - t.firstInput;
    v.firstOutput = t.firstOutput;
    v.outputCount = next.firstOutput - t.firstOutput;
    v.coinbase = c.blockFirstTx[v.height] == index;
    return v;
}

const GenOutput& spentOutput(const GeneratedChain& c, const GenInput& in) {
    return c.outputs[c.txs[in.tx].firstOutput + in.vout];
}

std::int64_t txVersion(const TxView& v) { return v.index == 0 ? 1 : 2; }
std::uint32_t lockTime(const TxView& v) { return v.coinbase ? 0 : static_cast<std::uint32_t>(v.height - 1); }

bool coinbaseHasWitness(const GeneratedChain& c, const TxView& v) {
    return c.config.dialect == Dialect::Current && v.coinbase && v.height > 0;
}

bool hasWitness(const GeneratedChain& c, const TxView& v) {
    if (v.coinbase) return coinbaseHasWitness(c, v);
    for (std::uint32_t i = 0; i < v.inputCount; ++i) {
        if (isWitnessKind(spentOutput(c, c.inputs[v.firstInput + i]).kind)) return true;
    }
    return false;
}

struct TxSizes {
    std::size_t full = 0;      // the serialization with witness data
    std::size_t stripped = 0;  // without it
    std::size_t weight() const { return 3 * stripped + full; }
    std::size_t vsize() const { return (weight() + 3) / 4; }
};

std::size_t witnessSectionBytes(const GeneratedChain& c, const TxView& v) {
    if (!hasWitness(c, v)) return 0;
    std::size_t size = 2;  // marker and flag
    if (v.coinbase) return size + kCoinbaseWitnessBytes;
    for (std::uint32_t i = 0; i < v.inputCount; ++i) size += witnessBytes(spentOutput(c, c.inputs[v.firstInput + i]).kind);
    return size;
}

std::size_t txBytes(const GeneratedChain& c, const TxView& v) {
    std::size_t size = 4 + 4;  // version, lock time
    if (v.coinbase) {
        const std::size_t script = coinbaseScript(v.height).size();
        size += compactSizeBytes(1) + 32 + 4 + compactSizeBytes(script) + script + 4;
    } else {
        size += compactSizeBytes(v.inputCount);
        for (std::uint32_t i = 0; i < v.inputCount; ++i) {
            const std::size_t script = scriptSigBytes(spentOutput(c, c.inputs[v.firstInput + i]).kind);
            size += 32 + 4 + compactSizeBytes(script) + script + 4;
        }
    }
    size += compactSizeBytes(v.outputCount);
    for (std::uint32_t i = 0; i < v.outputCount; ++i) {
        const std::size_t script = scriptPubKeyBytes(c.outputs[v.firstOutput + i].kind);
        size += 8 + compactSizeBytes(script) + script;
    }
    return size;
}

TxSizes txSizes(const GeneratedChain& c, const TxView& v) {
    const std::size_t stripped = txBytes(c, v);
    return TxSizes{stripped + witnessSectionBytes(c, v), stripped};
}

struct TxScripts {
    std::vector<Script> sigs;  // one per input; the coinbase script for a coinbase
    std::vector<Script> pubKeys;
    std::vector<std::vector<std::string>> witnesses;  // one stack per input when any input has one, else none
};

TxScripts scriptsOf(const GeneratedChain& c, const TxView& v) {
    TxScripts s;
    if (v.coinbase) {
        s.sigs.push_back(Script{coinbaseScript(v.height), {}});
    } else {
        for (std::uint32_t i = 0; i < v.inputCount; ++i) {
            const std::uint64_t at = v.firstInput + i;
            s.sigs.push_back(scriptSig(c, spentOutput(c, c.inputs[at]), at));
        }
    }
    if (hasWitness(c, v)) {
        if (v.coinbase) {
            s.witnesses.push_back({std::string(32, '\0')});
        } else {
            for (std::uint32_t i = 0; i < v.inputCount; ++i) {
                const std::uint64_t at = v.firstInput + i;
                s.witnesses.push_back(witnessOf(c, spentOutput(c, c.inputs[at]), at));
            }
        }
    }
    for (std::uint32_t i = 0; i < v.outputCount; ++i) {
        s.pubKeys.push_back(scriptPubKey(c, c.outputs[v.firstOutput + i], v.index));
    }
    return s;
}

void putTx(std::string& bytes, const GeneratedChain& c, const TxView& v, const TxScripts& scripts) {
    putLE32(bytes, static_cast<std::uint32_t>(txVersion(v)));
    if (!scripts.witnesses.empty()) {
        bytes += '\0';  // marker
        bytes += '\x01';  // flag
    }
    putCompactSize(bytes, scripts.sigs.size());
    for (std::size_t i = 0; i < scripts.sigs.size(); ++i) {
        if (v.coinbase) {
            bytes.append(32, '\0');
            putLE32(bytes, 0xffffffff);
        } else {
            const GenInput& in = c.inputs[v.firstInput + i];
            putReversedHash(bytes, txIdAt(c, in.tx));
            putLE32(bytes, in.vout);
        }
        putCompactSize(bytes, scripts.sigs[i].bytes.size());
        bytes += scripts.sigs[i].bytes;
        putLE32(bytes, v.coinbase ? kFinalSequence : kWalletSequence);
    }
    putCompactSize(bytes, scripts.pubKeys.size());
    for (std::size_t i = 0; i < scripts.pubKeys.size(); ++i) {
        putLE64(bytes, static_cast<std::uint64_t>(c.outputs[v.firstOutput + i].value));
        putCompactSize(bytes, scripts.pubKeys[i].bytes.size());
        bytes += scripts.pubKeys[i].bytes;
    }
    for (const auto& stack : scripts.witnesses) {
        putCompactSize(bytes, stack.size());
        for (const std::string& item : stack) {
            putCompactSize(bytes, item.size());
            bytes += item;
        }
    }
    putLE32(bytes, lockTime(v));
}

void writeHexOf(JsonWriter& w, const std::string& bytes) {
    w.raw("\"");
    appendHex(w.out(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    w.out() += '"';
}

const char* typeName(OutputKind kind) {
    switch (kind) {
        case OutputKind::PubKey: return "pubkey";
        case OutputKind::PubKeyHash: return "pubkeyhash";
        case OutputKind::ScriptHash: return "scripthash";
        case OutputKind::Multisig: return "multisig";
        case OutputKind::Nonstandard: return "nonstandard";
        case OutputKind::NullData: return "nulldata";
        case OutputKind::WitnessKeyHash: return "witness_v0_keyhash";
        case OutputKind::WitnessScriptHash: return "witness_v0_scripthash";
        case OutputKind::Taproot: return "witness_v1_taproot";
    }
    return "";
}

// The output descriptor a current node infers for a script it holds no keys for.
std::string descriptorOf(const GeneratedChain& c, const GenOutput& o, const Script& s) {
    std::string d;
    switch (o.kind) {
        case OutputKind::PubKey: {
            const PubKey pk = pubKeyOf(c, o.address);
            d = "pk(";
            appendHex(d, pk.data(), pk.size());
            d += ')';
            break;
        }
        case OutputKind::Multisig: {
            const PubKey a = pubKeyOf(c, o.address);
            const PubKey b = pubKeyOf(c, o.address + 1);
            d = "multi(1,";
            appendHex(d, a.data(), a.size());
            d += ',';
            appendHex(d, b.data(), b.size());
            d += ')';
            break;
        }
        case OutputKind::PubKeyHash:
        case OutputKind::ScriptHash: d = "addr(" + addressText(c, o.address, o.kind == OutputKind::ScriptHash) + ")"; break;
        case OutputKind::WitnessKeyHash:
        case OutputKind::WitnessScriptHash: d = "addr(" + segwitAddressOf(c, o) + ")"; break;
        case OutputKind::Taproot: {
            const Program32 key = taprootKeyOf(c, o.address);
            d = "rawtr(";
            appendHex(d, key.data(), key.size());
            d += ')';
            break;
        }
        case OutputKind::Nonstandard:
        case OutputKind::NullData:
            d = "raw(";
            appendHex(d, reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
            d += ')';
            break;
    }
    return withDescriptorChecksum(d);
}

// 0.16: asm, hex, reqSigs, type, addresses. Current: asm, desc, hex, address, type;
// a bare public key or multisig output has no address there.
void writeScriptPubKeyObject(JsonWriter& w, const GeneratedChain& c, const GenOutput& o, const Script& s) {
    w.beginObject();
    w.key("asm");
    w.string(s.asmText);
    if (c.config.dialect == Dialect::Current) {
        w.key("desc");
        w.string(descriptorOf(c, o, s));
    }
    w.key("hex");
    writeHexOf(w, s.bytes);
    if (c.config.dialect == Dialect::Current) {
        if (o.kind == OutputKind::PubKeyHash || o.kind == OutputKind::ScriptHash) {
            w.key("address");
            w.string(addressText(c, o.address, o.kind == OutputKind::ScriptHash));
        } else if (isWitnessKind(o.kind)) {
            w.key("address");
            w.string(segwitAddressOf(c, o));
        }
        w.key("type");
        w.string(typeName(o.kind));
        w.endObject();
        return;
    }
    if (paysAddress(o.kind)) {
        w.key("reqSigs");
        w.int64(1);
    }
    w.key("type");
    w.string(typeName(o.kind));
    if (paysAddress(o.kind)) {
        w.key("addresses");
        w.beginArray();
        w.string(addressText(c, o.address, o.kind == OutputKind::ScriptHash));
        if (o.kind == OutputKind::Multisig) w.string(addressText(c, o.address + 1, false));
        w.endArray();
    }
    w.endObject();
}

// ---- generation ----------------------------------------------------------

struct Generator {
    GeneratedChain& chain;
    Rng rng;
    std::vector<GenInput> pool;  // spendable outputs; recent ones sit near the end
    std::uint32_t addressCount = kHotAddresses;

    std::uint32_t pickAddress() {
        if (rng.below(100) < 25) return static_cast<std::uint32_t>(rng.below(kHotAddresses));
        return static_cast<std::uint32_t>(rng.below(addressCount));
    }

    // One draw in either dialect, so both give the same values and spends.
    OutputKind pickKind() {
        const std::uint64_t r = rng.below(100);
        if (chain.config.dialect == Dialect::Current) {
            if (r < 25) return OutputKind::PubKeyHash;
            if (r < 37) return OutputKind::ScriptHash;
            if (r < 60) return OutputKind::WitnessKeyHash;
            if (r < 72) return OutputKind::WitnessScriptHash;
            if (r < 88) return OutputKind::Taproot;
            if (r < 94) return OutputKind::Multisig;
            return OutputKind::Nonstandard;
        }
        if (r < 70) return OutputKind::PubKeyHash;
        if (r < 84) return OutputKind::ScriptHash;
        if (r < 92) return OutputKind::Multisig;
        return OutputKind::Nonstandard;
    }

    // Change goes back to the first input's address, in a kind that has one address.
    static OutputKind changeKind(OutputKind spent) {
        if (spent == OutputKind::ScriptHash || isWitnessKind(spent)) return spent;
        return OutputKind::PubKeyHash;
    }

    GenInput takeSpendable() {
        std::size_t at;
        if (rng.below(2) == 0) {
            at = pool.size() - 1 - rng.below(std::min<std::size_t>(pool.size(), 32));
        } else {
            at = rng.below(pool.size());
        }
        const GenInput taken = pool[at];
        pool[at] = pool.back();
        pool.pop_back();
        return taken;
    }

    // Adds one transaction spending from the pool; returns its fee.
    std::int64_t addTx() {
        const auto index = static_cast<std::uint32_t>(chain.txs.size());
        chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});

        const std::uint64_t r = rng.below(100);
        std::uint64_t wantInputs = r < 55 ? 1 : r < 80 ? 2 : 3 + rng.below(4);
        wantInputs = std::min<std::uint64_t>(wantInputs, pool.size());
        std::int64_t total = 0;
        GenOutput firstSpent;
        for (std::uint64_t i = 0; i < wantInputs; ++i) {
            const GenInput in = takeSpendable();
            const GenOutput& spent = spentOutput(chain, in);
            if (i == 0) firstSpent = spent;
            total += spent.value;
            chain.inputs.push_back(in);
        }

        const std::int64_t fee = std::min<std::int64_t>(total / 20, 1000 + static_cast<std::int64_t>(rng.below(20000)));
        const std::int64_t value = total - fee;  // at least 1: every spendable output holds at least 1
        const std::uint64_t o = rng.below(100);
        std::uint64_t outputCount = o < 15 ? 1 : o < 70 ? 2 : 3 + rng.below(6);
        outputCount = std::min<std::uint64_t>(outputCount, static_cast<std::uint64_t>(value));

        // Each output gets 1 plus a weighted share of the rest; the last takes the remainder.
        std::uint64_t weights[8];
        std::uint64_t weightSum = 0;
        for (std::uint64_t i = 0; i < outputCount; ++i) weightSum += weights[i] = 1 + rng.below(256);
        const auto spare = static_cast<std::uint64_t>(value) - outputCount;
        std::int64_t values[8];
        std::int64_t assigned = 0;
        for (std::uint64_t i = 0; i < outputCount; ++i) {
            values[i] = 1 + static_cast<std::int64_t>(spare / weightSum * weights[i] + spare % weightSum * weights[i] / weightSum);
            assigned += values[i];
        }
        values[outputCount - 1] += value - assigned;
        if (outputCount >= 2 && values[0] > 100000) {  // a round payment, the change takes the rest
            values[outputCount - 1] += values[0] % 100000;
            values[0] -= values[0] % 100000;
        }

        const bool firstHasAddress = paysAddress(firstSpent.kind);
        for (std::uint64_t i = 0; i < outputCount; ++i) {
            GenOutput out;
            out.value = values[i];
            const bool change = i + 1 == outputCount && outputCount >= 2 && firstHasAddress && rng.below(10) < 6;
            if (change) {
                out.address = firstSpent.address;
                out.kind = changeKind(firstSpent.kind);
            } else {
                out.kind = pickKind();
                out.address = pickAddress();
            }
            pool.push_back({index, static_cast<std::uint32_t>(chain.outputs.size() - chain.txs[index].firstOutput)});
            chain.outputs.push_back(out);
        }
        if (rng.below(25) == 0) chain.outputs.push_back({0, 0, OutputKind::NullData});
        if (rng.below(2) == 0) ++addressCount;
        return fee;
    }

    void addBlock(std::uint64_t height) {
        chain.blockFirstTx.push_back(static_cast<std::uint32_t>(chain.txs.size()));
        const auto coinbase = static_cast<std::uint32_t>(chain.txs.size());
        chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});
        const std::size_t reward = chain.outputs.size();
        const OutputKind rewardKind = chain.config.dialect == Dialect::Current ? OutputKind::WitnessKeyHash : OutputKind::PubKey;
        chain.outputs.push_back({0, static_cast<std::uint32_t>(rng.below(kMinerAddresses)), rewardKind});
        if (height > 0) chain.outputs.push_back({0, 0, OutputKind::NullData});  // the witness commitment

        std::int64_t fees = 0;
        if (!pool.empty()) {
            for (std::uint64_t i = 0; i < chain.config.txPerBlock; ++i) fees += addTx();
        }
        chain.outputs[reward].value = kSubsidy + fees;
        if (height > 0) pool.push_back({coinbase, 0});  // the genesis reward can never be spent
    }
};

}  // namespace

Error checkGeneratorConfig(const GeneratorConfig& config) {
    if (config.blocks < 1 || config.blocks > kMaxGeneratedBlocks) {
        return Error::make("--blocks must be between 1 and " + std::to_string(kMaxGeneratedBlocks));
    }
    const std::uint64_t fullBlocks = config.blocks > 2 ? config.blocks - 2 : 0;
    if (config.txPerBlock > kMaxGeneratedTxs || config.blocks + fullBlocks * config.txPerBlock > kMaxGeneratedTxs) {
        return Error::make("--blocks and --tx-per-block give more than " + std::to_string(kMaxGeneratedTxs) + " transactions");
    }
    if (config.startTime < 0 || config.startTime + static_cast<std::int64_t>(config.blocks) * kBlockSpacingSeconds > 0xffffffffLL) {
        return Error::make("--start-time puts block times outside 0 to 4294967295");
    }
    return Error::none();
}

GeneratedChain generateChain(const GeneratorConfig& config) {
    GeneratedChain chain;
    chain.config = config;
    chain.blockIds = makeIdFamily(config.seed, 1);
    chain.txIds = makeIdFamily(config.seed, 2);
    chain.merkleIds = makeIdFamily(config.seed, 3);
    chain.bytesKeys = makeIdFamily(config.seed, 4);
    chain.witnessIds = makeIdFamily(config.seed, 5);

    const std::uint64_t fullBlocks = config.blocks > 2 ? config.blocks - 2 : 0;
    const std::uint64_t totalTxs = config.blocks + fullBlocks * config.txPerBlock;
    chain.blockFirstTx.reserve(config.blocks + 1);
    chain.txs.reserve(totalTxs + 1);
    chain.inputs.reserve(totalTxs * 2);
    chain.outputs.reserve(totalTxs * 3);

    Generator gen{chain, Rng(config.seed), {}};
    for (std::uint64_t h = 0; h < config.blocks; ++h) gen.addBlock(h);
    chain.blockFirstTx.push_back(static_cast<std::uint32_t>(chain.txs.size()));
    chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});

    for (const GenInput& in : gen.pool) chain.unspentTotal += spentOutput(chain, in).value;
    chain.inputs.shrink_to_fit();
    chain.outputs.shrink_to_fit();

    chain.blockSize.resize(config.blocks);
    chain.blockStrippedSize.resize(config.blocks);
    for (std::uint64_t h = 0; h < config.blocks; ++h) {
        const std::uint32_t first = chain.blockFirstTx[h];
        const std::uint32_t end = chain.blockFirstTx[h + 1];
        std::size_t size = kBlockHeaderBytes + compactSizeBytes(end - first);
        std::size_t stripped = size;
        for (std::uint32_t t = first; t < end; ++t) {
            const TxSizes tx = txSizes(chain, viewOf(chain, t));
            size += tx.full;
            stripped += tx.stripped;
        }
        chain.blockSize[h] = static_cast<std::uint32_t>(size);
        chain.blockStrippedSize[h] = static_cast<std::uint32_t>(stripped);
    }
    return chain;
}

std::int64_t tipHeight(const GeneratedChain& chain) { return static_cast<std::int64_t>(chain.config.blocks) - 1; }

std::uint64_t txCount(const GeneratedChain& chain) { return chain.txs.size() - 1; }

// A generated chain pays regtest addresses, so its block 0 carries regtest's
// genesis hash: a client that knows its network from the genesis block knows
// this one's. The blocks above it have made-up ids.
const Hash32 kRegtestGenesis = *parseHash("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");

Hash32 blockHashAt(const GeneratedChain& chain, std::uint64_t height) {
    return height == 0 ? kRegtestGenesis : makeId(chain.blockIds, height);
}

Hash32 txIdAt(const GeneratedChain& chain, std::uint64_t index) { return makeId(chain.txIds, index); }

std::optional<std::uint64_t> findBlock(const GeneratedChain& chain, const Hash32& hash) {
    if (hash == kRegtestGenesis) return 0;
    const std::optional<std::uint64_t> height = idIndex(chain.blockIds, hash, chain.config.blocks);
    if (height == std::uint64_t{0}) return std::nullopt;
    return height;
}

std::optional<std::uint64_t> findTx(const GeneratedChain& chain, const Hash32& txid) {
    return idIndex(chain.txIds, txid, txCount(chain));
}

std::uint64_t blockOfTx(const GeneratedChain& chain, std::uint64_t index) {
    const auto it = std::upper_bound(chain.blockFirstTx.begin(), chain.blockFirstTx.end() - 1, index);
    return static_cast<std::uint64_t>(it - chain.blockFirstTx.begin()) - 1;
}

namespace {

std::int64_t blockTime(const GeneratedChain& c, std::uint64_t height) {
    return c.config.startTime + static_cast<std::int64_t>(height) * kBlockSpacingSeconds;
}

std::int64_t confirmationsOf(const GeneratedChain& c, std::uint64_t height) {
    return tipHeight(c) - static_cast<std::int64_t>(height) + 1;
}

Hash32 merkleRootOf(const GeneratedChain& c, std::uint64_t height) {
    const std::uint32_t first = c.blockFirstTx[height];
    if (c.blockFirstTx[height + 1] - first == 1) return txIdAt(c, first);
    return makeId(c.merkleIds, height);
}

BlockHeaderFields headerOf(const GeneratedChain& c, std::uint64_t height) {
    BlockHeaderFields h;
    h.version = blockVersionAt(static_cast<std::int64_t>(height));
    if (height > 0) h.previous = blockHashAt(c, height - 1);
    h.merkleRoot = merkleRootOf(c, height);
    h.time = blockTime(c, height);
    h.nonce = static_cast<std::uint32_t>(mix64(c.merkleIds.fillKeys[0] ^ height) & 3);
    return h;
}

}  // namespace

namespace {

enum class TxForm {
    Alone,               // getrawtransaction: with the block's hash, confirmations and times
    InBlock,             // inside a block answer: none of those; "fee" in the current dialect
    InBlockWithPrevout,  // as InBlock, and every input with the output it spends
};

void writeWitness(JsonWriter& w, const std::vector<std::string>& stack) {
    w.key("txinwitness");
    w.beginArray();
    for (const std::string& item : stack) writeHexOf(w, item);
    w.endArray();
}

void writePrevout(JsonWriter& w, const GeneratedChain& c, const GenInput& in) {
    const GenOutput& spent = spentOutput(c, in);
    const TxView from = viewOf(c, in.tx);
    w.key("prevout");
    w.beginObject();
    w.key("generated");
    w.boolean(from.coinbase);
    w.key("height");
    w.uint64(from.height);
    w.key("value");
    w.amount(spent.value);
    w.key("scriptPubKey");
    writeScriptPubKeyObject(w, c, spent, scriptPubKey(c, spent, in.tx));
    w.endObject();
}

std::int64_t feeOf(const GeneratedChain& c, const TxView& v) {
    std::int64_t fee = 0;
    for (std::uint32_t i = 0; i < v.inputCount; ++i) fee += spentOutput(c, c.inputs[v.firstInput + i]).value;
    for (std::uint32_t i = 0; i < v.outputCount; ++i) fee -= c.outputs[v.firstOutput + i].value;
    return fee;
}

void writeTxObject(const GeneratedChain& c, std::uint64_t index, TxForm form, JsonWriter& w) {
    const TxView v = viewOf(c, index);
    const TxScripts scripts = scriptsOf(c, v);
    std::string bytes;
    putTx(bytes, c, v, scripts);
    const Hash32 txid = txIdAt(c, index);
    const bool current = c.config.dialect == Dialect::Current;
    const TxSizes sizes = txSizes(c, v);

    w.beginObject();
    w.key("txid");
    w.hash(txid);
    w.key("hash");
    w.hash(scripts.witnesses.empty() ? txid : makeId(c.witnessIds, index));
    w.key("version");
    w.int64(txVersion(v));
    w.key("size");
    w.uint64(sizes.full);
    w.key("vsize");
    w.uint64(sizes.vsize());
    if (current) {
        w.key("weight");
        w.uint64(sizes.weight());
    }
    w.key("locktime");
    w.uint64(lockTime(v));
    w.key("vin");
    w.beginArray();
    if (v.coinbase) {
        w.beginObject();
        w.key("coinbase");
        writeHexOf(w, scripts.sigs[0].bytes);
        if (!scripts.witnesses.empty()) writeWitness(w, scripts.witnesses[0]);
        w.key("sequence");
        w.uint64(kFinalSequence);
        w.endObject();
    } else {
        for (std::uint32_t i = 0; i < v.inputCount; ++i) {
            const GenInput& in = c.inputs[v.firstInput + i];
            w.beginObject();
            w.key("txid");
            w.hash(txIdAt(c, in.tx));
            w.key("vout");
            w.uint64(in.vout);
            w.key("scriptSig");
            w.beginObject();
            w.key("asm");
            w.string(scripts.sigs[i].asmText);
            w.key("hex");
            writeHexOf(w, scripts.sigs[i].bytes);
            w.endObject();
            if (!scripts.witnesses.empty() && !scripts.witnesses[i].empty()) writeWitness(w, scripts.witnesses[i]);
            if (form == TxForm::InBlockWithPrevout) writePrevout(w, c, in);
            w.key("sequence");
            w.uint64(kWalletSequence);
            w.endObject();
        }
    }
    w.endArray();
    w.key("vout");
    w.beginArray();
    for (std::uint32_t i = 0; i < v.outputCount; ++i) {
        const GenOutput& o = c.outputs[v.firstOutput + i];
        w.beginObject();
        w.key("value");
        w.amount(o.value);
        w.key("n");
        w.uint64(i);
        w.key("scriptPubKey");
        writeScriptPubKeyObject(w, c, o, scripts.pubKeys[i]);
        w.endObject();
    }
    w.endArray();
    if (current && form != TxForm::Alone && !v.coinbase) {
        w.key("fee");
        w.amount(feeOf(c, v));
    }
    w.key("hex");
    writeHexOf(w, bytes);
    if (form == TxForm::Alone) {
        w.key("blockhash");
        w.hash(blockHashAt(c, v.height));
        w.key("confirmations");
        w.int64(confirmationsOf(c, v.height));
        w.key("time");
        w.int64(blockTime(c, v.height));
        w.key("blocktime");
        w.int64(blockTime(c, v.height));
    }
    w.endObject();
}

void writeBlockTxs(const GeneratedChain& c, std::uint64_t height, BlockForm form, JsonWriter& w) {
    const std::uint32_t first = c.blockFirstTx[height];
    const std::uint32_t end = c.blockFirstTx[height + 1];
    w.key("tx");
    w.beginArray();
    for (std::uint32_t t = first; t < end; ++t) {
        switch (form) {
            case BlockForm::Ids: w.hash(txIdAt(c, t)); break;
            case BlockForm::Transactions: writeTxObject(c, t, TxForm::InBlock, w); break;
            case BlockForm::TransactionsWithPrevout: writeTxObject(c, t, TxForm::InBlockWithPrevout, w); break;
        }
    }
    w.endArray();
}

// {"version","locktime","sequence","coinbase","witness"}: the coinbase in brief, as a current node adds it.
void writeCoinbaseBrief(const GeneratedChain& c, std::uint64_t height, JsonWriter& w) {
    const TxView v = viewOf(c, c.blockFirstTx[height]);
    w.key("coinbase_tx");
    w.beginObject();
    w.key("version");
    w.int64(txVersion(v));
    w.key("locktime");
    w.uint64(lockTime(v));
    w.key("sequence");
    w.uint64(kFinalSequence);
    w.key("coinbase");
    writeHexOf(w, coinbaseScript(height));
    if (coinbaseHasWitness(c, v)) {
        w.key("witness");
        writeHexOf(w, std::string(32, '\0'));
    }
    w.endObject();
}

void writeBlockLinks(const GeneratedChain& c, std::uint64_t height, const BlockHeaderFields& header, JsonWriter& w) {
    if (height > 0) {
        w.key("previousblockhash");
        w.hash(header.previous);
    }
    if (static_cast<std::int64_t>(height) < tipHeight(c)) {
        w.key("nextblockhash");
        w.hash(blockHashAt(c, height + 1));
    }
}

}  // namespace

void writeBlockVerbose(const GeneratedChain& c, std::uint64_t height, BlockForm form, JsonWriter& w) {
    const BlockHeaderFields header = headerOf(c, height);
    const std::uint32_t first = c.blockFirstTx[height];
    const std::uint32_t end = c.blockFirstTx[height + 1];
    const std::int64_t size = c.blockSize[height];
    const std::int64_t stripped = c.blockStrippedSize[height];
    const std::uint64_t window = std::min<std::uint64_t>(11, height + 1);
    const bool current = c.config.dialect == Dialect::Current;

    w.beginObject();
    w.key("hash");
    w.hash(blockHashAt(c, height));
    w.key("confirmations");
    w.int64(confirmationsOf(c, height));
    if (!current) {
        w.key("strippedsize");
        w.int64(stripped);
        w.key("size");
        w.int64(size);
        w.key("weight");
        w.int64(3 * stripped + size);
    }
    w.key("height");
    w.uint64(height);
    w.key("version");
    w.int64(header.version);
    w.key("versionHex");
    w.string(versionHexText(header.version));
    w.key("merkleroot");
    w.hash(header.merkleRoot);
    if (!current) writeBlockTxs(c, height, form, w);
    w.key("time");
    w.int64(header.time);
    w.key("mediantime");
    w.int64(blockTime(c, height + 1 - window + window / 2));
    w.key("nonce");
    w.uint64(header.nonce);
    w.key("bits");
    w.string(kRegtestBitsText);
    if (current) {
        w.key("target");
        w.string(kRegtestTargetText);
    }
    w.key("difficulty");
    w.raw(kRegtestDifficultyText);
    w.key("chainwork");
    w.string(chainworkText(static_cast<std::int64_t>(height)));
    w.key("nTx");
    w.uint64(end - first);
    writeBlockLinks(c, height, header, w);
    if (current) {
        w.key("strippedsize");
        w.int64(stripped);
        w.key("size");
        w.int64(size);
        w.key("weight");
        w.int64(3 * stripped + size);
        writeCoinbaseBrief(c, height, w);
        writeBlockTxs(c, height, form, w);
    }
    w.endObject();
}

void writeBlockHex(const GeneratedChain& c, std::uint64_t height, JsonWriter& w) {
    std::string bytes;
    bytes.reserve(c.blockSize[height]);
    putBlockHeader(bytes, headerOf(c, height));
    const std::uint32_t first = c.blockFirstTx[height];
    const std::uint32_t end = c.blockFirstTx[height + 1];
    putCompactSize(bytes, end - first);
    for (std::uint32_t t = first; t < end; ++t) {
        const TxView v = viewOf(c, t);
        putTx(bytes, c, v, scriptsOf(c, v));
    }
    writeHexOf(w, bytes);
}

void writeTxVerbose(const GeneratedChain& c, std::uint64_t index, JsonWriter& w) {
    writeTxObject(c, index, TxForm::Alone, w);
}

void writeTxHex(const GeneratedChain& c, std::uint64_t index, JsonWriter& w) {
    const TxView v = viewOf(c, index);
    std::string bytes;
    putTx(bytes, c, v, scriptsOf(c, v));
    writeHexOf(w, bytes);
}

void writeAccounts(const GeneratedChain& c, JsonWriter& w) {
    w.beginObject();
    w.key("");
    w.amount(c.unspentTotal);
    w.endObject();
}
