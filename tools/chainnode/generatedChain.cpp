/*
 * Makes a blockchain from a seed as flat arrays, in which an entry's range ends where the next
 * entry's begins, and answers lookups by height, record and hash from them. A Generator appends
 * one block at a time: the coinbase, then transactions that take outputs from the spend pool and
 * put their own in, then the block's sizes. Generating, growing and reorganizing share that path.
 * Replaced blocks stay in the arrays, and the list of main chain records tells which blocks count.
 * Growing needs the random state, pool and address count kept from generation.
 */
#include "generatedChain.hpp"

#include <algorithm>
#include <string>

#include "generatedScripts.hpp"
#include "generatedTxLayout.hpp"
#include "serialization.hpp"

namespace {

constexpr std::int64_t kSubsidy = 50 * 100'000'000LL;
constexpr std::uint32_t kHotAddresses = 16;  // reused again and again: long upstream chains, cycles
constexpr std::uint32_t kMinerAddresses = 8;

// Adds blocks to `chain` from where `state` stopped.
struct Generator {
    GeneratedChain& chain;
    // References into the caller's GeneratorState: draws, pool changes and new addresses outlive
    // this object, which is how a later Generator goes on in the same sequence.
    Rng& rng;
    SpendPool& pool;
    std::uint32_t& addressCount;
    std::uint64_t height = 0;  // of the block being made

    Generator(GeneratedChain& c, GeneratorState& state)
        : chain(c), rng(state.rng), pool(state.pool), addressCount(state.addressCount) {}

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

    // Adds one transaction spending from the pool; returns its fee.
    std::int64_t addTx() {
        const auto index = static_cast<std::uint32_t>(chain.txs.size());
        // Opened before its inputs and outputs are appended, so both ranges start at the present
        // array ends. The next record pushed, another transaction or the end marker, closes them.
        chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});

        const std::uint64_t r = rng.below(100);
        // 55 percent take one input, 25 percent two and the rest 3 to 6. The pool may hold fewer,
        // but not none: addBlock checks it before the first call, and each call puts in at least
        // one output.
        std::uint64_t wantInputs = r < 55 ? 1 : r < 80 ? 2 : 3 + rng.below(4);
        wantInputs = std::min<std::uint64_t>(wantInputs, pool.size());
        std::int64_t total = 0;
        GenOutput firstSpent;
        for (std::uint64_t i = 0; i < wantInputs; ++i) {
            const GenInput in = pool.take(rng, height);
            const GenOutput& spent = spentOutput(chain, in);
            chain.unspentTotal -= spent.value;
            // A copy, because appending outputs below can move the array that `spent` refers into.
            if (i == 0) firstSpent = spent;
            total += spent.value;
            chain.inputs.push_back(in);
        }

        // At most a twentieth of the inputs, rounded down: a total of 19 pays no fee, and
        // 5,000,000,000 pays the drawn 1000 to 20999.
        const std::int64_t fee = std::min<std::int64_t>(total / 20, 1000 + static_cast<std::int64_t>(rng.below(20000)));
        const std::int64_t value = total - fee;  // at least 1: every spendable output holds at least 1
        const std::uint64_t o = rng.below(100);
        std::uint64_t outputCount = o < 15 ? 1 : o < 70 ? 2 : 3 + rng.below(6);
        // Each output needs at least 1, so a value of 2 makes two outputs at most. The draw gives
        // up to 8, the size of the arrays below.
        outputCount = std::min<std::uint64_t>(outputCount, static_cast<std::uint64_t>(value));

        // Each output gets 1 plus a weighted share of the rest; the last takes the remainder.
        std::uint64_t weights[8];
        std::uint64_t weightSum = 0;
        for (std::uint64_t i = 0; i < outputCount; ++i) weightSum += weights[i] = 1 + rng.below(256);
        const auto spare = static_cast<std::uint64_t>(value) - outputCount;
        std::int64_t values[8];
        std::int64_t assigned = 0;
        for (std::uint64_t i = 0; i < outputCount; ++i) {
            // Dividing before multiplying keeps the products within 64 bits. A value of 12 over
            // weights 1 and 3 has 10 to spare: the first gets 1 + 2 + 0 = 3, the second 1 + 6 + 1
            // = 8, and the missing 1 then raises the last to 9.
            values[i] = 1 + static_cast<std::int64_t>(spare / weightSum * weights[i] + spare % weightSum * weights[i] / weightSum);
            assigned += values[i];
        }
        values[outputCount - 1] += value - assigned;
        if (outputCount >= 2 && values[0] > 100000) {  // a round payment, the change takes the rest
            // The sum stays the same: 250123 becomes 200000 and the last output gains 50123. This
            // line must come first, as both read values[0].
            values[outputCount - 1] += values[0] % 100000;
            values[0] -= values[0] % 100000;
        }

        const bool firstHasAddress = paysAddress(firstSpent.kind);
        for (std::uint64_t i = 0; i < outputCount; ++i) {
            GenOutput out;
            out.value = values[i];
            // The draw is made only when the tests before it hold, so changing one of them shifts
            // the random sequence for everything made afterwards.
            const bool change = i + 1 == outputCount && outputCount >= 2 && firstHasAddress && rng.below(10) < 6;
            if (change) {
                out.address = firstSpent.address;
                out.kind = changeKind(firstSpent.kind);
            } else {
                out.kind = pickKind();
                out.address = pickAddress();
            }
            // Runs before the output is appended, so the array size gives its position in the
            // transaction. The inputs were taken earlier, so a transaction cannot spend itself.
            pool.add({index, static_cast<std::uint32_t>(chain.outputs.size() - chain.txs[index].firstOutput)}, height);
            chain.unspentTotal += out.value;
            chain.outputs.push_back(out);
        }
        if (rng.below(25) == 0) chain.outputs.push_back({0, 0, OutputKind::NullData});
        if (rng.below(2) == 0) ++addressCount;
        return fee;
    }

    // The block at `blockHeight` on the block of record `parent`, as the new tip.
    void addBlock(std::uint64_t blockHeight, std::uint32_t parent) {
        height = blockHeight;
        // The end markers come off while the block is made, and back on after it.
        chain.blockFirstTx.pop_back();
        // Both arrays must end in a marker on entry: generateChain puts in the first ones, and
        // each call leaves new ones for the next.
        chain.txs.pop_back();
        const auto record = static_cast<std::uint32_t>(chain.blockHeight.size());
        chain.blockHeight.push_back(static_cast<std::uint32_t>(height));
        chain.blockParent.push_back(parent);
        chain.mainChain.push_back(record);

        chain.blockFirstTx.push_back(static_cast<std::uint32_t>(chain.txs.size()));
        const auto coinbase = static_cast<std::uint32_t>(chain.txs.size());
        chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});
        const std::size_t reward = chain.outputs.size();
        const OutputKind rewardKind = chain.config.dialect == Dialect::Current ? OutputKind::WitnessKeyHash : OutputKind::PubKey;
        chain.outputs.push_back({0, static_cast<std::uint32_t>(rng.below(kMinerAddresses)), rewardKind});
        if (height > 0) chain.outputs.push_back({0, 0, OutputKind::NullData});  // the witness commitment

        std::int64_t fees = 0;
        // Empty for blocks 0 and 1, since nothing is spendable until block 1's reward enters the
        // pool below. Block 2 is the first with other transactions.
        if (pool.size() > 0) {
            for (std::uint64_t i = 0; i < chain.config.txPerBlock; ++i) fees += addTx();
        }
        chain.outputs[reward].value = kSubsidy + fees;
        if (height > 0) {  // the genesis reward can never be spent
            // Added after the block's transactions, so none of them can spend this reward, whose
            // value was not yet set when they were made.
            pool.add({coinbase, 0}, height);
            chain.unspentTotal += chain.outputs[reward].value;
        }
        chain.unspentCount = pool.size();

        chain.blockFirstTx.push_back(static_cast<std::uint32_t>(chain.txs.size()));
        chain.txs.push_back({static_cast<std::uint32_t>(chain.inputs.size()), static_cast<std::uint32_t>(chain.outputs.size())});
        // Reads the ranges of the last transaction too, so it must follow the new end markers.
        recordSizes(record);
    }

    void recordSizes(std::uint32_t record) {
        const std::uint32_t first = chain.blockFirstTx[record];
        const std::uint32_t end = chain.blockFirstTx[record + 1];
        std::size_t size = kBlockHeaderBytes + compactSizeBytes(end - first);
        std::size_t stripped = size;
        for (std::uint32_t t = first; t < end; ++t) {
            const TxSizes tx = txSizes(chain, viewOf(chain, t));
            size += tx.full;
            stripped += tx.stripped;
        }
        chain.blockSize.push_back(static_cast<std::uint32_t>(size));
        chain.blockStrippedSize.push_back(static_cast<std::uint32_t>(stripped));
    }
};

}  // namespace

Error checkGeneratorConfig(const GeneratorConfig& config) {
    if (config.blocks < 1 || config.blocks > kMaxGeneratedBlocks) {
        return Error::make("--blocks must be between 1 and " + std::to_string(kMaxGeneratedBlocks));
    }
    // Blocks 0 and 1 hold just a coinbase. With 1002 blocks and 100 per block the total is 1002 +
    // 1000 * 100 = 101002.
    const std::uint64_t fullBlocks = config.blocks > 2 ? config.blocks - 2 : 0;
    // The first test runs before the product and, with `blocks` already limited, keeps it from
    // overflowing.
    if (config.txPerBlock > kMaxGeneratedTxs || config.blocks + fullBlocks * config.txPerBlock > kMaxGeneratedTxs) {
        return Error::make("--blocks and --tx-per-block give more than " + std::to_string(kMaxGeneratedTxs) + " transactions");
    }
    if (config.startTime < 0 || config.startTime + static_cast<std::int64_t>(config.blocks) * kBlockSpacingSeconds > 0xffffffffLL) {
        return Error::make("--start-time puts block times outside 0 to 4294967295");
    }
    return Error::none();
}

GeneratedChain generateChain(const GeneratorConfig& config, KeepGenerator keep) {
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
    for (auto* perBlock : {&chain.blockSize, &chain.blockStrippedSize, &chain.blockHeight, &chain.blockParent, &chain.mainChain}) {
        perBlock->reserve(config.blocks);
    }
    chain.txs.reserve(totalTxs + 1);
    chain.inputs.reserve(totalTxs * 2);
    chain.outputs.reserve(totalTxs * 3);
    chain.blockFirstTx.push_back(0);
    chain.txs.push_back({0, 0});

    GeneratorState state{Rng(config.seed), SpendPool(config.spendAges), kHotAddresses};
    Generator gen(chain, state);
    for (std::uint64_t h = 0; h < config.blocks; ++h) gen.addBlock(h, static_cast<std::uint32_t>(h == 0 ? 0 : h - 1));
    if (keep == KeepGenerator::Yes) {
        // The generator refers to `state` and must not be used after this move.
        chain.next = std::move(state);
    } else {
        chain.inputs.shrink_to_fit();
        chain.outputs.shrink_to_fit();
    }
    return chain;
}

namespace {

// True when `blocks` more blocks (on top of the block at `belowHeight`) keep the chain within the limits.
bool roomFor(const GeneratedChain& c, std::uint64_t blocks, std::uint64_t belowHeight) {
    const std::uint64_t newTip = belowHeight + blocks;
    // Counts records and transactions, not heights, because replaced blocks keep theirs and use up
    // the limits too. Each new block counts with its coinbase, so 100 per block adds 101.
    return blockRecordCount(c) + blocks <= kMaxGeneratedBlocks &&
           txCount(c) + blocks * (c.config.txPerBlock + 1) <= kMaxGeneratedTxs &&
           c.config.startTime + static_cast<std::int64_t>(newTip + 1) * kBlockSpacingSeconds <= 0xffffffffLL;
}

}  // namespace

bool growChain(GeneratedChain& chain) {
    const auto tip = static_cast<std::uint64_t>(tipHeight(chain));
    if (!chain.next || !roomFor(chain, 1, tip)) return false;
    // The parent is a record number, which differs from the tip's height once the chain has been
    // reorganised.
    Generator(chain, *chain.next).addBlock(tip + 1, chain.mainChain.back());
    return true;
}

bool reorganizeChain(GeneratedChain& chain, std::uint64_t depth) {
    const auto tip = static_cast<std::uint64_t>(tipHeight(chain));
    if (!chain.next || depth == 0 || depth > tip) return false;
    // With the tip at 10 and a depth of 3 the fork is height 7: heights 8 to 10 are replaced by
    // new blocks at 8 to 11.
    const std::uint64_t fork = tip - depth;
    if (!roomFor(chain, depth + 1, fork)) return false;

    // The transactions of the blocks replaced: one range per block, in record (and so in index) order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stale;
    for (std::uint64_t h = fork + 1; h <= tip; ++h) {
        const std::uint32_t r = chain.mainChain[h];
        stale.emplace_back(chain.blockFirstTx[r], chain.blockFirstTx[r + 1]);
    }
    const auto isStale = [&](std::uint32_t tx) {
        // Finds the last range starting at or before `tx` and tests its end. With ranges 10 to 15
        // and 20 to 25, ends excluded, 17 falls to the first and is not stale. The search needs
        // sorted ranges, which holds because higher main chain blocks have higher records.
        const auto it = std::upper_bound(stale.begin(), stale.end(), tx, [](std::uint32_t t, const auto& range) { return t < range.first; });
        return it != stale.begin() && tx < std::prev(it)->second;
    };

    // Back to the spendable outputs of the block at `fork`: the replaced blocks' outputs go, what they spent comes back.
    SpendPool& pool = chain.next->pool;
    pool.removeIf([&](const GenInput& in) { return isStale(in.tx); });
    for (const auto& [first, end] : stale) {
        for (std::uint32_t i = chain.txs[first].firstInput; i < chain.txs[end].firstInput; ++i) {
            const GenInput& in = chain.inputs[i];
            // Outputs made in the replaced blocks must not come back. The others return with the
            // height of the block that made them, as when they were first added.
            if (!isStale(in.tx)) pool.add(in, chain.blockHeight[blockOfTx(chain, in.tx)]);
        }
    }
    chain.unspentTotal = 0;
    // Summed afresh from the pool; the new blocks then adjust this total, so it must be right
    // before they are made.
    pool.forEach([&](const GenInput& in) { chain.unspentTotal += spentOutput(chain, in).value; });
    chain.unspentCount = pool.size();

    // Cut only after the replaced records have been read from it, and before addBlock, which
    // appends to it and builds on its last entry.
    chain.mainChain.resize(fork + 1);
    Generator gen(chain, *chain.next);
    for (std::uint64_t h = fork + 1; h <= tip + 1; ++h) gen.addBlock(h, chain.mainChain.back());
    return true;
}

std::int64_t tipHeight(const GeneratedChain& chain) { return static_cast<std::int64_t>(chain.mainChain.size()) - 1; }

std::uint64_t txCount(const GeneratedChain& chain) { return chain.txs.size() - 1; }

std::uint64_t blockRecordCount(const GeneratedChain& chain) { return chain.blockHeight.size(); }

// A generated chain pays regtest addresses, so its block 0 carries regtest's
// genesis hash: a client that knows its network from the genesis block knows
// this one's. The blocks above it have made-up ids.
const Hash32 kRegtestGenesis = *parseHash("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");

Hash32 blockHashAt(const GeneratedChain& chain, std::uint64_t height) { return blockIdOf(chain, chain.mainChain[height]); }

Hash32 blockIdOf(const GeneratedChain& chain, std::uint64_t record) {
    return record == 0 ? kRegtestGenesis : makeId(chain.blockIds, record);
}

bool isOnMainChain(const GeneratedChain& chain, std::uint64_t record) {
    const std::uint32_t height = chain.blockHeight[record];
    // In the example of reorganizeChain, on a chain not reorganised before, records 8 and 11 both
    // have height 8; mainChain[8] holds 11, so record 8 is off the main chain.
    return height < chain.mainChain.size() && chain.mainChain[height] == record;
}

Hash32 txIdAt(const GeneratedChain& chain, std::uint64_t index) { return makeId(chain.txIds, index); }

std::optional<std::uint64_t> findBlock(const GeneratedChain& chain, const Hash32& hash) {
    if (hash == kRegtestGenesis) return 0;
    const std::optional<std::uint64_t> record = idIndex(chain.blockIds, hash, blockRecordCount(chain));
    // Record 0 goes by the regtest hash alone, so its made-up id counts as unknown. An empty
    // `record` does not equal 0 and is returned as it is.
    if (record == std::uint64_t{0}) return std::nullopt;
    return record;
}

std::optional<std::uint64_t> findTx(const GeneratedChain& chain, const Hash32& txid) {
    return idIndex(chain.txIds, txid, txCount(chain));
}

const GenOutput& spentOutput(const GeneratedChain& c, const GenInput& in) {
    return c.outputs[c.txs[in.tx].firstOutput + in.vout];
}

std::uint64_t blockOfTx(const GeneratedChain& chain, std::uint64_t index) {
    // Every block has a coinbase, so the starts rise strictly. With starts 0, 1, 2, 5 and the
    // total 8, index 4 stops at the 5 in position 3 and gives record 2; index 7 finds nothing
    // higher, stops at the left-out total and gives 3.
    const auto it = std::upper_bound(chain.blockFirstTx.begin(), chain.blockFirstTx.end() - 1, index);
    return static_cast<std::uint64_t>(it - chain.blockFirstTx.begin()) - 1;
}

SpendAgeSummary summarizeSpendAges(const GeneratedChain& chain) {
    SpendAgeSummary s;
    std::vector<std::uint64_t> byAge(chain.mainChain.size(), 0);
    for (std::uint64_t h = 0; h < chain.mainChain.size(); ++h) {
        const std::uint32_t r = chain.mainChain[h];
        const std::uint32_t first = chain.txs[chain.blockFirstTx[r]].firstInput;  // a coinbase has none
        const std::uint32_t end = chain.txs[chain.blockFirstTx[r + 1]].firstInput;
        for (std::uint32_t i = first; i < end; ++i) ++byAge[h - chain.blockHeight[blockOfTx(chain, chain.inputs[i].tx)]];
    }
    std::uint64_t seen = 0;
    for (std::uint64_t age = 0; age < byAge.size(); ++age) {
        if (byAge[age] == 0) continue;
        s.inputs += byAge[age];
        if (age < 10) s.youngerThan10 += byAge[age];
        if (age > 1000) s.olderThan1000 += byAge[age];
        s.oldestAge = age;
    }
    for (std::uint64_t age = 0; age < byAge.size(); ++age) {
        seen += byAge[age];
        // The lowest age that covers half the inputs: ages 0, 0, 3, 9 give 0, and 0, 0, 3, 9, 20
        // give 3. With no inputs the test holds at once and the median is 0.
        if (2 * seen >= s.inputs) {
            s.medianAge = age;
            break;
        }
    }
    return s;
}
