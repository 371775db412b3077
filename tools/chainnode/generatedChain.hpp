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

struct GeneratedChain {
    GeneratorConfig config;
    IdFamily blockIds, txIds, merkleIds, bytesKeys, witnessIds;
    std::vector<std::uint32_t> blockFirstTx;  // per block, then the total count
    std::vector<std::uint32_t> blockSize;     // bytes of the block's serialization
    std::vector<std::uint32_t> blockStrippedSize;  // the same without witness data
    std::vector<GenTx> txs;                   // per transaction, then an end marker
    std::vector<GenInput> inputs;
    std::vector<GenOutput> outputs;
    std::int64_t unspentTotal = 0;    // value of every output left unspent at the tip
    std::uint64_t unspentCount = 0;   // and how many there are
};

// REQUIRES: checkGeneratorConfig(config) succeeded.
GeneratedChain generateChain(const GeneratorConfig& config);

std::int64_t tipHeight(const GeneratedChain& chain);
std::uint64_t txCount(const GeneratedChain& chain);
Hash32 blockHashAt(const GeneratedChain& chain, std::uint64_t height);
Hash32 txIdAt(const GeneratedChain& chain, std::uint64_t index);
std::optional<std::uint64_t> findBlock(const GeneratedChain& chain, const Hash32& hash);
std::optional<std::uint64_t> findTx(const GeneratedChain& chain, const Hash32& txid);
// The height of the block holding transaction `index`.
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
