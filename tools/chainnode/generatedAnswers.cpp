/*
 * Renders the blocks, transactions and account total of a generated chain as JSON, in the member
 * order and shape of the chain's dialect. A block answer starts from a block record number and
 * walks that record's slice of the transaction list; each transaction index is turned into a view,
 * then into scripts, and those scripts feed both the decoded members and the serialized hex. The
 * chain is read through const references, and ids, times and header fields are derived again on
 * each call, so the verbose and hex answers agree because they share the same helpers. Output goes
 * straight into the caller's writer, so each key must be followed by exactly one value.
 */
#include "generatedAnswers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bech32.hpp"
#include "dialect.hpp"
#include "generatedScripts.hpp"
#include "generatedTxLayout.hpp"
#include "scriptPubKeyMembers.hpp"
#include "serialization.hpp"

namespace {

// Depends on the height alone, so a stale block has the same time as the main-chain block at its
// height. The median time in writeBlockVerbose relies on this.
std::int64_t blockTime(const GeneratedChain& c, std::uint64_t height) {
    return c.config.startTime + static_cast<std::int64_t>(height) * kBlockSpacingSeconds;
}

// A block's count from the tip; -1 off the main chain, as a node counts a stale block.
std::int64_t confirmationsOf(const GeneratedChain& c, std::uint64_t record) {
    if (!isOnMainChain(c, record)) return -1;
    // The tip itself counts as 1: with the tip at height 100, a block at height 98 has 100 - 98 +
    // 1 = 3 confirmations.
    return tipHeight(c) - static_cast<std::int64_t>(c.blockHeight[record]) + 1;
}

// A block with one transaction has that transaction's id as its merkle root, as the merkle rule
// demands. With more, the root is an id made from the record number, not hashed from the
// transaction ids. Reading entry record + 1 means blockFirstTx needs a closing entry after the
// last block.
Hash32 merkleRootOf(const GeneratedChain& c, std::uint64_t record) {
    const std::uint32_t first = c.blockFirstTx[record];
    if (c.blockFirstTx[record + 1] - first == 1) return txIdAt(c, first);
    return makeId(c.merkleIds, record);
}

// Builds the header for both the verbose answer and the serialized block, so the two can't drift
// apart. The parent comes from blockParent rather than from height - 1, which keeps the link right
// for a block off the main chain. At height 0 there is no parent, and previous keeps its default.
BlockHeaderFields headerOf(const GeneratedChain& c, std::uint64_t record) {
    const std::uint64_t height = c.blockHeight[record];
    BlockHeaderFields h;
    h.version = blockVersionAt(static_cast<std::int64_t>(height));
    if (height > 0) h.previous = blockIdOf(c, c.blockParent[record]);
    h.merkleRoot = merkleRootOf(c, record);
    h.time = blockTime(c, height);
    // Mixed from a chain key and the record number, so the same block gets the same nonce on every
    // call; the mask keeps it in 0 to 3.
    h.nonce = static_cast<std::uint32_t>(mix64(c.merkleIds.fillKeys[0] ^ record) & 3);
    return h;
}

// Hex digits need no JSON escaping, so they are appended directly to the writer's buffer between
// two hand-written quotes, without building a second string.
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
    // Reached only by a value that no case names; the switch has no default.
    return "";
}

// The output descriptor a current node infers for a script it holds no keys for.
std::string descriptorOf(const GeneratedChain& c, const GenOutput& o, const Script& s) {
    // Keys are spelled out where the script itself contains them (pk, multi, rawtr). A script that
    // holds just a hash becomes addr(), and one with no address form falls back to raw() with its
    // bytes.
    std::string d;
    switch (o.kind) {
        case OutputKind::PubKey: {
            const PubKey pk = pubKeyOf(c, o.address);
            d = "pk(";
            appendHex(d, pk.data(), pk.size());
            d += ')';
            break;
        }
        // A multisig output is 1-of-2 and uses two neighbouring address numbers, o.address and
        // o.address + 1. The "addresses" member below uses the same pair, so both must change
        // together.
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
    // The checksum covers the whole descriptor text, so it can be added only once the text is
    // complete.
    return withDescriptorChecksum(d);
}

// An output's "scriptPubKey" in the chain's dialect. A bare public key or a
// multisig output has addresses in the 0.16 dialect, but no "address" in the current one.
void writeScriptPubKeyObject(JsonWriter& w, const GeneratedChain& c, const GenOutput& o, const Script& s) {
    w.beginObject();
    // The dialect decides which members are offered and in what order; the callback writes one
    // member per call. Where a member doesn't apply to the output's kind, the key is skipped along
    // with the value, since a key alone would break the JSON.
    writeScriptPubKeyMembers(c.config.dialect, [&](ScriptMember m) {
        switch (m) {
            case ScriptMember::Asm:
                w.key(scriptMemberName(m));
                w.string(s.asmText);
                break;
            case ScriptMember::Desc:
                w.key(scriptMemberName(m));
                w.string(descriptorOf(c, o, s));
                break;
            case ScriptMember::Hex:
                w.key(scriptMemberName(m));
                writeHexOf(w, s.bytes);
                break;
            case ScriptMember::ReqSigs:
                if (!paysAddress(o.kind)) break;
                w.key(scriptMemberName(m));
                // One signature is enough for every kind that gets here, the 1-of-2 multisig
                // included.
                w.int64(1);
                break;
            case ScriptMember::Type:
                w.key(scriptMemberName(m));
                w.string(typeName(o.kind));
                break;
            case ScriptMember::Addresses:
                if (!paysAddress(o.kind)) break;
                w.key(scriptMemberName(m));
                w.beginArray();
                w.string(addressText(c, o.address, o.kind == OutputKind::ScriptHash));
                // The second key's address. The false asks for a key-hash address, not a
                // script-hash one, just as the line above does for any kind other than ScriptHash.
                if (o.kind == OutputKind::Multisig) w.string(addressText(c, o.address + 1, false));
                w.endArray();
                break;
            case ScriptMember::Address:
                if (o.kind == OutputKind::PubKeyHash || o.kind == OutputKind::ScriptHash) {
                    w.key(scriptMemberName(m));
                    w.string(addressText(c, o.address, o.kind == OutputKind::ScriptHash));
                } else if (isWitnessKind(o.kind)) {
                    w.key(scriptMemberName(m));
                    w.string(segwitAddressOf(c, o));
                }
                break;
        }
    });
    w.endObject();
}

enum class TxForm {
    Alone,               // getrawtransaction: with the block's hash, confirmations and times
    InBlock,             // inside a block answer: none of those; "fee" in the current dialect
    InBlockWithPrevout,  // as InBlock, and every input with the output it spends
};

// Writes an array even for an empty stack, so callers decide beforehand whether the member belongs
// in the answer.
void writeWitness(JsonWriter& w, const std::vector<std::string>& stack) {
    w.key("txinwitness");
    w.beginArray();
    for (const std::string& item : stack) writeHexOf(w, item);
    w.endArray();
}

// in.tx is the index of the transaction that created the output. Height and "generated" therefore
// describe that earlier transaction, and the script is rebuilt with its index, not with that of
// the spending one.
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

// Inputs minus outputs: spending 50 into outputs of 30 and 19 leaves a fee of 1. Not meant for a
// coinbase, which creates value instead of spending earlier outputs; writeTxObject leaves it out.
std::int64_t feeOf(const GeneratedChain& c, const TxView& v) {
    std::int64_t fee = 0;
    for (std::uint32_t i = 0; i < v.inputCount; ++i) fee += spentOutput(c, c.inputs[v.firstInput + i]).value;
    for (std::uint32_t i = 0; i < v.outputCount; ++i) fee -= c.outputs[v.firstOutput + i].value;
    return fee;
}

// "vin": the coinbase input, or each input with its scripts (and, in that form, the output it spends).
void writeInputs(const GeneratedChain& c, const TxView& v, const TxScripts& scripts, TxForm form, JsonWriter& w) {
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
            // Two separate cases: the outer list is empty when the transaction carries no witness
            // at all, while a single stack is empty when this input has none but another does. The
            // outer test must come first, or indexing would run past an empty list.
            if (!scripts.witnesses.empty() && !scripts.witnesses[i].empty()) writeWitness(w, scripts.witnesses[i]);
            if (form == TxForm::InBlockWithPrevout) writePrevout(w, c, in);
            w.key("sequence");
            w.uint64(kWalletSequence);
            w.endObject();
        }
    }
    w.endArray();
}

void writeTxObject(const GeneratedChain& c, std::uint64_t index, TxForm form, JsonWriter& w) {
    const TxView v = viewOf(c, index);
    const TxScripts scripts = scriptsOf(c, v);
    std::string bytes;
    // Serialized from the same scripts that are decoded below, so "hex" and the readable members
    // describe one transaction.
    putTx(bytes, c, v, scripts);
    const Hash32 txid = txIdAt(c, index);
    const bool current = c.config.dialect == Dialect::Current;
    const TxSizes sizes = txSizes(c, v);

    w.beginObject();
    w.key("txid");
    w.hash(txid);
    w.key("hash");
    // Without witness data the witness hash equals the txid by definition. Otherwise it is an id
    // made from the transaction's index, not a hash of the bytes above.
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
    writeInputs(c, v, scripts, form, w);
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
    // A coinbase pays no fee, and the Alone form leaves the member out in both dialects.
    if (current && form != TxForm::Alone && !v.coinbase) {
        w.key("fee");
        w.amount(feeOf(c, v));
    }
    w.key("hex");
    writeHexOf(w, bytes);
    if (form == TxForm::Alone) {
        w.key("blockhash");
        w.hash(blockIdOf(c, v.block));
        // The key is written once for both branches, so each must supply a value. Off the main
        // chain that value is 0 here, while the block's own answer reports -1 through
        // confirmationsOf.
        w.key("confirmations");
        if (isOnMainChain(c, v.block)) {
            w.int64(confirmationsOf(c, v.block));
            w.key("time");
            w.int64(blockTime(c, v.height));
            w.key("blocktime");
            w.int64(blockTime(c, v.height));
        } else {
            w.int64(0);  // in a block off the main chain: a node gives no times then
        }
    }
    w.endObject();
}

// Transactions of a block sit next to each other in the chain-wide list, from first up to but not
// including end. The index t is thus the same one that ids, views and spent outputs are looked up
// by.
void writeBlockTxs(const GeneratedChain& c, std::uint64_t record, BlockForm form, JsonWriter& w) {
    const std::uint32_t first = c.blockFirstTx[record];
    const std::uint32_t end = c.blockFirstTx[record + 1];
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
void writeCoinbaseBrief(const GeneratedChain& c, std::uint64_t record, JsonWriter& w) {
    // The coinbase is the first transaction of its block, so the start of the block's slice finds
    // it.
    const TxView v = viewOf(c, c.blockFirstTx[record]);
    w.key("coinbase_tx");
    w.beginObject();
    w.key("version");
    w.int64(txVersion(v));
    w.key("locktime");
    w.uint64(lockTime(v));
    w.key("sequence");
    w.uint64(kFinalSequence);
    w.key("coinbase");
    writeHexOf(w, coinbaseScript(v.height));
    if (coinbaseHasWitness(c, v)) {
        w.key("witness");
        // The single 32-byte item of a coinbase's witness, written as a plain string of 64 hex
        // digits rather than as an array like "txinwitness".
        writeHexOf(w, std::string(32, '\0'));
    }
    w.endObject();
}

void writeBlockLinks(const GeneratedChain& c, std::uint64_t record, const BlockHeaderFields& header, JsonWriter& w) {
    const std::uint64_t height = c.blockHeight[record];
    if (height > 0) {
        w.key("previousblockhash");
        w.hash(header.previous);
    }
    // The tip has no successor, and for a stale block the lookup by height would name a block that
    // isn't its child. With the tip at 10, main-chain block 9 gets the member and block 10
    // doesn't.
    if (isOnMainChain(c, record) && static_cast<std::int64_t>(height) < tipHeight(c)) {
        w.key("nextblockhash");
        w.hash(blockHashAt(c, height + 1));
    }
}

}  // namespace

void writeBlockVerbose(const GeneratedChain& c, std::uint64_t record, BlockForm form, JsonWriter& w) {
    const std::uint64_t height = c.blockHeight[record];
    const BlockHeaderFields header = headerOf(c, record);
    const std::uint32_t first = c.blockFirstTx[record];
    const std::uint32_t end = c.blockFirstTx[record + 1];
    const std::int64_t size = c.blockSize[record];
    const std::int64_t stripped = c.blockStrippedSize[record];
    // The median time covers the block and up to ten before it; near the start of the chain there
    // are fewer, down to 1 at height 0.
    const std::uint64_t window = std::min<std::uint64_t>(11, height + 1);
    const bool current = c.config.dialect == Dialect::Current;

    w.beginObject();
    w.key("hash");
    w.hash(blockIdOf(c, record));
    w.key("confirmations");
    w.int64(confirmationsOf(c, record));
    // The dialects place members differently: the older one has the sizes before "height" and the
    // transactions after "merkleroot", while the current one has both at the end. Each group is
    // therefore written in two places, under opposite tests.
    if (!current) {
        w.key("strippedsize");
        w.int64(stripped);
        w.key("size");
        w.int64(size);
        w.key("weight");
        // Block weight counts the stripped size three times plus the full size: 200 stripped and
        // 300 full bytes give 3 * 200 + 300 = 900.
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
    if (!current) writeBlockTxs(c, record, form, w);
    w.key("time");
    w.int64(header.time);
    w.key("mediantime");
    // Times follow height in equal steps, so the median is the time of the middle block and
    // nothing needs sorting. At height 20 the window is 11 and the middle is 20 + 1 - 11 + 5 = 15;
    // at height 3 the window is 4 and the middle is 3 + 1 - 4 + 2 = 2.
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
    // Written raw because difficulty is a JSON number whose text is already formatted; string()
    // would quote it.
    w.raw(kRegtestDifficultyText);
    w.key("chainwork");
    // Taken from the height alone, so blocks at equal height show equal work, whether on the main
    // chain or not.
    w.string(chainworkText(static_cast<std::int64_t>(height)));
    w.key("nTx");
    w.uint64(end - first);
    writeBlockLinks(c, record, header, w);
    if (current) {
        w.key("strippedsize");
        w.int64(stripped);
        w.key("size");
        w.int64(size);
        w.key("weight");
        w.int64(3 * stripped + size);
        writeCoinbaseBrief(c, record, w);
        writeBlockTxs(c, record, form, w);
    }
    w.endObject();
}

// Follows the block wire format: header, transaction count as a compact size, then the
// transactions in block order with the coinbase first. The reserve only saves regrowing the
// buffer; the content doesn't depend on it.
void writeBlockHex(const GeneratedChain& c, std::uint64_t record, JsonWriter& w) {
    std::string bytes;
    bytes.reserve(c.blockSize[record]);
    putBlockHeader(bytes, headerOf(c, record));
    const std::uint32_t first = c.blockFirstTx[record];
    const std::uint32_t end = c.blockFirstTx[record + 1];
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

// Uses the same view, scripts and putTx as writeTxObject, so this answer equals the "hex" member
// of the verbose one.
void writeTxHex(const GeneratedChain& c, std::uint64_t index, JsonWriter& w) {
    const TxView v = viewOf(c, index);
    std::string bytes;
    putTx(bytes, c, v, scriptsOf(c, v));
    writeHexOf(w, bytes);
}

// Reports the chain's stored unspent total under a single account, without walking the outputs.
void writeAccounts(const GeneratedChain& c, JsonWriter& w) {
    w.beginObject();
    w.key("");
    w.amount(c.unspentTotal);
    w.endObject();
}
