// generatedChain: a deterministic chain made from a seed, shaped like a real
// one, kept as compact records; generatedAnswers writes the answers from them
// on request, from the scripts of generatedScripts laid out by generatedTxLayout.
//
// Shape: block 0 holds only the genesis coinbase (never spent, and not
// fetchable, as on a real node); block 1 only its coinbase; every later
// block holds its coinbase and `txPerBlock` transactions that spend earlier
// outputs (also outputs made earlier in the same block). Blocks are ten
// minutes apart from `startTime`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dialect.hpp"
#include "errors.hpp"
#include "hash.hpp"
#include "ids.hpp"
#include "rng.hpp"
#include "spendPool.hpp"

inline constexpr std::int64_t kDefaultStartTime = 1577836800;  // 2020-01-01 00:00:00 UTC
inline constexpr std::int64_t kBlockSpacingSeconds = 600;
inline constexpr std::uint64_t kMaxGeneratedBlocks = 1'000'000;
inline constexpr std::uint64_t kMaxGeneratedTxs = 20'000'000;

struct GeneratorConfig {
    std::uint64_t blocks = 0;
    std::uint64_t txPerBlock = 0;
    std::uint64_t seed = 1;
    std::int64_t startTime = kDefaultStartTime;
    Dialect dialect = Dialect::V0_16;  // the current one also pays to segwit outputs
    SpendAges spendAges = SpendAges::Recent;
};

// Checks the limits above; the chain needs at least one block.
Error checkGeneratorConfig(const GeneratorConfig& config);

// What an output's script is; decides its "type" and its addresses.
enum class OutputKind : std::uint8_t {
    PubKey,       // one address; coinbase rewards
    PubKeyHash,   // one address
    ScriptHash,   // one address
    Multisig,     // 1-of-2: two addresses
    Nonstandard,  // no address, spendable
    NullData,     // no address, value 0, never spent
    // Only in chains of the current dialect:
    WitnessKeyHash,     // one bech32 address; coinbase rewards there
    WitnessScriptHash,  // one bech32 address
    Taproot,            // one bech32m address
};

struct GenOutput {
    std::int64_t value = 0;     // smallest unit
    std::uint32_t address = 0;  // address number; Multisig also pays address + 1
    OutputKind kind = OutputKind::PubKeyHash;
};

// Inputs and outputs of transaction i are [first, next transaction's first).
// A coinbase has no stored input.
struct GenTx {
    std::uint32_t firstInput = 0;
    std::uint32_t firstOutput = 0;
};

// What the generator needs to go on where it stopped: kept when the chain is to grow.
struct GeneratorState {
    Rng rng;
    SpendPool pool;
    std::uint32_t addressCount = 0;
};

// Blocks are kept as records, numbered in the order they were made: on a chain
// that never reorganised, record h is the block at height h. A block replaced
// in a reorganisation keeps its record (and its transactions), off the main chain.
struct GeneratedChain {
    GeneratorConfig config;
    IdFamily blockIds, txIds, merkleIds, bytesKeys, witnessIds;
    std::vector<std::uint32_t> blockFirstTx;       // per record, then the total count
    std::vector<std::uint32_t> blockSize;          // bytes of the block's serialization
    std::vector<std::uint32_t> blockStrippedSize;  // the same without witness data
    std::vector<std::uint32_t> blockHeight;        // per record
    std::vector<std::uint32_t> blockParent;        // per record: the record it builds on (the genesis: itself)
    std::vector<std::uint32_t> mainChain;          // per height: the record there
    std::vector<GenTx> txs;                        // per transaction, then an end marker
    std::vector<GenInput> inputs;
    std::vector<GenOutput> outputs;
    std::int64_t unspentTotal = 0;   // value of every output left unspent at the tip
    std::uint64_t unspentCount = 0;  // and how many there are
    std::optional<GeneratorState> next;  // set when made with `keepGenerator`
};

// REQUIRES: checkGeneratorConfig(config) succeeded. `keepGenerator`: keep what
// growChain and reorganizeChain need (the spendable outputs, about 8 bytes each).
enum class KeepGenerator : bool { No, Yes };
GeneratedChain generateChain(const GeneratorConfig& config, KeepGenerator keep = KeepGenerator::No);

// Adds one block on the tip, as generateChain would have made it with one more
// block. False, with nothing changed, when the limits above would be passed.
// REQUIRES: made with KeepGenerator::Yes.
bool growChain(GeneratedChain& chain);
// Replaces the top `depth` blocks by `depth + 1` new ones on the block below
// them; the replaced blocks and their transactions stay, off the main chain,
// and what they spent is spendable again. False, with nothing changed, at the
// limits or when `depth` is 0 or reaches the genesis block.
// REQUIRES: made with KeepGenerator::Yes.
bool reorganizeChain(GeneratedChain& chain, std::uint64_t depth);

std::int64_t tipHeight(const GeneratedChain& chain);
std::uint64_t txCount(const GeneratedChain& chain);
std::uint64_t blockRecordCount(const GeneratedChain& chain);
// The hash of the main chain's block at `height` (<= tipHeight), and of a record.
Hash32 blockHashAt(const GeneratedChain& chain, std::uint64_t height);
Hash32 blockIdOf(const GeneratedChain& chain, std::uint64_t record);
bool isOnMainChain(const GeneratedChain& chain, std::uint64_t record);
Hash32 txIdAt(const GeneratedChain& chain, std::uint64_t index);
// The record of a block hash (on the main chain or not), and the index of a txid.
std::optional<std::uint64_t> findBlock(const GeneratedChain& chain, const Hash32& hash);
std::optional<std::uint64_t> findTx(const GeneratedChain& chain, const Hash32& txid);
// The record of the block holding transaction `index`.
std::uint64_t blockOfTx(const GeneratedChain& chain, std::uint64_t index);

// The output `in` spends.
const GenOutput& spentOutput(const GeneratedChain& chain, const GenInput& in);

// How old the outputs are that the chain's inputs spend, in blocks: the spending
// block's height less the height of the block that made the output.
struct SpendAgeSummary {
    std::uint64_t inputs = 0;
    std::uint64_t youngerThan10 = 0;
    std::uint64_t olderThan1000 = 0;
    std::uint64_t medianAge = 0;
    std::uint64_t oldestAge = 0;
};
SpendAgeSummary summarizeSpendAges(const GeneratedChain& chain);
