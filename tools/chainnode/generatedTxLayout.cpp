/*
 * Computes the wire form of one generated transaction in two independent ways: its sizes from
 * script kinds alone, and its bytes from scripts that were actually built. viewOf comes first,
 * turning a transaction index into the TxView that the other functions take. txSizes then adds up
 * lengths, while scriptsOf builds the scripts and putTx writes them out. The size functions and
 * putTx must agree field by field, so a change to the layout in one has to be made in the other.
 */
#include "generatedTxLayout.hpp"

#include "serialization.hpp"

namespace {

// One segwit input is enough to give the whole transaction a witness section.
bool hasWitness(const GeneratedChain& c, const TxView& v) {
    if (v.coinbase) return coinbaseHasWitness(c, v);
    for (std::uint32_t i = 0; i < v.inputCount; ++i) {
        if (isWitnessKind(spentOutput(c, c.inputs[v.firstInput + i]).kind)) return true;
    }
    return false;
}

std::size_t witnessSectionBytes(const GeneratedChain& c, const TxView& v) {
    if (!hasWitness(c, v)) return 0;
    std::size_t size = 2;  // marker and flag
    // Item count, item length and 32 bytes: 34 in all, matching the single stack scriptsOf builds
    // for a coinbase.
    if (v.coinbase) return size + kCoinbaseWitnessBytes;
    // Legacy inputs are counted too, because putTx writes a stack for each input once there is a
    // witness section, even an empty one.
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

}  // namespace

TxView viewOf(const GeneratedChain& c, std::uint64_t index) {
    // Records hold only start positions, so a count is the distance to the next record: firstInput
    // 7 followed by 9 means two inputs. The last transaction therefore needs one more record after
    // it.
    const GenTx& t = c.txs[index];
    const GenTx& next = c.txs[index + 1];
    TxView v;
    v.index = index;
    v.block = blockOfTx(c, index);
    v.height = c.blockHeight[v.block];
    v.firstInput = t.firstInput;
    v.inputCount = next.firstInput - t.firstInput;
    v.firstOutput = t.firstOutput;
    v.outputCount = next.firstOutput - t.firstOutput;
    v.coinbase = c.blockFirstTx[v.block] == index;
    return v;
}

std::int64_t txVersion(const TxView& v) { return v.index == 0 ? 1 : 2; }
// A lock time of height - 1 is the highest that still allows the block: at height 500 it is 499.
// It is in force because kWalletSequence is not final.
std::uint32_t lockTime(const TxView& v) { return v.coinbase ? 0 : static_cast<std::uint32_t>(v.height - 1); }

bool coinbaseHasWitness(const GeneratedChain& c, const TxView& v) {
    return c.config.dialect == Dialect::Current && v.coinbase && v.height > 0;
}

TxSizes txSizes(const GeneratedChain& c, const TxView& v) {
    const std::size_t stripped = txBytes(c, v);
    // With 100 stripped bytes and a 50-byte witness section, full is 150, the weight 3 * 100 + 150
    // = 450 and the vsize 453 / 4 = 113.
    return TxSizes{stripped + witnessSectionBytes(c, v), stripped};
}

TxScripts scriptsOf(const GeneratedChain& c, const TxView& v) {
    TxScripts s;
    if (v.coinbase) {
        s.sigs.push_back(Script{coinbaseScript(v.height), {}});
    } else {
        for (std::uint32_t i = 0; i < v.inputCount; ++i) {
            // The position among the whole chain's inputs, not within this transaction, so no two
            // inputs share a number.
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
    // The zero marker sits where the input count would be, which is how a reader tells this layout
    // from the plain one.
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
            // Hash32 keeps the printed order, and the wire carries ids the other way round.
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
    // No count of stacks is written: a reader takes it from the input count, so there must be one
    // stack per input or none at all.
    for (const auto& stack : scripts.witnesses) {
        putCompactSize(bytes, stack.size());
        for (const std::string& item : stack) {
            putCompactSize(bytes, item.size());
            bytes += item;
        }
    }
    putLE32(bytes, lockTime(v));
}
