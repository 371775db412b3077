// generatedTxLayout: a generated transaction laid out as the wire has it: its
// place in the records, its scripts and witnesses, its sizes and its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generatedChain.hpp"
#include "generatedScripts.hpp"

inline constexpr std::uint32_t kFinalSequence = 0xffffffff;   // coinbase inputs
inline constexpr std::uint32_t kWalletSequence = 0xfffffffe;  // every other input

// Where transaction `index` sits: its block and its inputs and outputs in the records.
struct TxView {
    std::uint64_t index;
    std::uint64_t block;  // its record
    std::uint64_t height;
    std::uint32_t firstInput, inputCount;
    std::uint32_t firstOutput, outputCount;
    bool coinbase;
};
TxView viewOf(const GeneratedChain& c, std::uint64_t index);

std::int64_t txVersion(const TxView& v);
std::uint32_t lockTime(const TxView& v);
// A coinbase carries the witness reserved value in the current dialect, from block 1 on.
bool coinbaseHasWitness(const GeneratedChain& c, const TxView& v);

struct TxSizes {
    std::size_t full = 0;      // the serialization with witness data
    std::size_t stripped = 0;  // without it
    std::size_t weight() const { return 3 * stripped + full; }
    std::size_t vsize() const { return (weight() + 3) / 4; }
};
// The sizes from the kinds of scripts alone, without building them.
TxSizes txSizes(const GeneratedChain& c, const TxView& v);

struct TxScripts {
    std::vector<Script> sigs;  // one per input; the coinbase script for a coinbase
    std::vector<Script> pubKeys;
    std::vector<std::vector<std::string>> witnesses;  // one stack per input when any input has one, else none
};
TxScripts scriptsOf(const GeneratedChain& c, const TxView& v);

// Appends the transaction's serialization (the witness layout when `scripts` has witnesses).
void putTx(std::string& bytes, const GeneratedChain& c, const TxView& v, const TxScripts& scripts);
