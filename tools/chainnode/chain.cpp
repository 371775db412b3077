/*
 * Answers lookups on a chain that is either read from a fixture or generated, by visiting the
 * variant with one lambda for each kind. A fixture's answers were rendered when it was loaded, so
 * its lambdas pick a finished text and pass it on raw; a generated chain's lambdas find a record
 * and have the answer written on demand. Both report the outcome as a lookup value, and nothing
 * goes to the writer before the lookup has succeeded.
 */
#include "chain.hpp"

#include "generatedAnswers.hpp"

namespace {
// Inherits the call operators of several lambdas, so that std::visit picks the right one by the
// alternative's type. A new alternative in Chain fails to compile until each visit handles it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the lambda types, which have no names to write, from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// A first height of 100 and 3 blocks give 100 + 3 - 1 = 102. The size is cast to signed first, so
// the sum is done in signed arithmetic.
std::int64_t tipOf(const Chain& chain) {
    return std::visit(Overloaded{
                          [](const FixtureChain& c) { return c.baseHeight + static_cast<std::int64_t>(c.blocks.size()) - 1; },
                          [](const GeneratedChain& c) { return tipHeight(c); },
                      },
                      chain);
}

std::int64_t lowestHeightOf(const Chain& chain) {
    if (const auto* f = std::get_if<FixtureChain>(&chain)) return f->baseHeight;
    return 0;
}

std::optional<Hash32> blockHashAtHeight(const Chain& chain, std::int64_t height) {
    // This check keeps the index below within the blocks: with heights 100 to 102, height 101
    // reads entry 1, while 99 and 103 end here. It also rules out negative heights before the cast
    // to unsigned.
    if (height < lowestHeightOf(chain) || height > tipOf(chain)) return std::nullopt;
    return std::visit(Overloaded{
                          [&](const FixtureChain& c) { return c.blocks[static_cast<std::size_t>(height - c.baseHeight)].hash; },
                          [&](const GeneratedChain& c) { return blockHashAt(c, static_cast<std::uint64_t>(height)); },
                      },
                      chain);
}

Dialect dialectOf(const Chain& chain) {
    if (const auto* f = std::get_if<FixtureChain>(&chain)) return f->dialect;
    return std::get<GeneratedChain>(chain).config.dialect;
}

namespace {

// Level 3 in the 0.16 dialect falls back to plain transactions. Levels of 0 or less also map to
// Ids here, but writeBlockAnswer tests for hex before it looks at the form.
BlockForm blockFormFor(Dialect dialect, int verbosity) {
    if (verbosity <= 1) return BlockForm::Ids;
    if (verbosity == 2 || dialect == Dialect::V0_16) return BlockForm::Transactions;
    return BlockForm::TransactionsWithPrevout;
}

}  // namespace

BlockLookup writeBlockAnswer(const Chain& chain, const Hash32& hash, int verbosity, JsonWriter& w) {
    const BlockForm form = blockFormFor(dialectOf(chain), verbosity);
    return std::visit(Overloaded{
                          [&](const FixtureChain& c) {
                              const auto at = c.blockIndex.find(hash);
                              if (at == c.blockIndex.end()) return BlockLookup::NotFound;
                              const FixtureBlock& b = c.blocks[at->second];
                              // Hex and ids are served even when a listed transaction is not held;
                              // just the forms with transaction objects need them all, and those
                              // texts were rendered for such blocks alone.
                              if (verbosity <= 0) {
                                  w.raw(b.hex);
                              } else if (form == BlockForm::Ids) {
                                  w.raw(b.verbose);
                              } else if (!b.allTxsHeld) {
                                  return BlockLookup::TransactionsMissing;
                              } else {
                                  w.raw(form == BlockForm::Transactions ? b.withTxs : b.withPrevouts);
                              }
                              return BlockLookup::Found;
                          },
                          [&](const GeneratedChain& c) {
                              const auto record = findBlock(c, hash);
                              if (!record) return BlockLookup::NotFound;
                              if (verbosity <= 0) {
                                  writeBlockHex(c, *record, w);
                              } else {
                                  writeBlockVerbose(c, *record, form, w);
                              }
                              return BlockLookup::Found;
                          },
                      },
                      chain);
}

TxLookup writeTxAnswer(const Chain& chain, const Hash32& txid, AnswerForm form, JsonWriter& w) {
    return std::visit(Overloaded{
                          [&](const FixtureChain& c) {
                              // Unfetchable ids come first because they have no entry among the
                              // transactions; the stored flag tells the genesis coinbase from an
                              // id that is simply unknown.
                              if (const auto u = c.unfetchable.find(txid); u != c.unfetchable.end()) {
                                  return u->second ? TxLookup::GenesisCoinbase : TxLookup::NotFound;
                              }
                              const auto at = c.txs.find(txid);
                              if (at == c.txs.end()) return TxLookup::NotFound;
                              w.raw(form == AnswerForm::Verbose ? at->second.verbose : at->second.hex);
                              return TxLookup::Found;
                          },
                          [&](const GeneratedChain& c) {
                              const auto index = findTx(c, txid);
                              if (!index) return TxLookup::NotFound;
                              // Index 0 is the genesis coinbase, which is found but reported as
                              // its own case, so no transaction is written for it.
                              if (*index == 0) return TxLookup::GenesisCoinbase;
                              if (form == AnswerForm::Verbose) {
                                  writeTxVerbose(c, *index, w);
                              } else {
                                  writeTxHex(c, *index, w);
                              }
                              return TxLookup::Found;
                          },
                      },
                      chain);
}

void writeAccountsAnswer(const Chain& chain, JsonWriter& w) {
    std::visit(Overloaded{
                   [&](const FixtureChain& c) { w.raw(c.accounts); },
                   [&](const GeneratedChain& c) { writeAccounts(c, w); },
               },
               chain);
}

std::string describeChain(const Chain& chain) {
    return std::visit(Overloaded{
                          [](const FixtureChain& c) {
                              return "fixture chain: " + std::to_string(c.blocks.size()) + " blocks from height " +
                                     std::to_string(c.baseHeight) + ", " + std::to_string(c.txs.size()) + " transactions";
                          },
                          [](const GeneratedChain& c) {
                              return "generated chain: " + std::to_string(blockRecordCount(c)) + " blocks, " +
                                     std::to_string(txCount(c)) + " transactions (" + std::to_string(txCount(c) - blockRecordCount(c)) +
                                     " besides coinbases), seed " + std::to_string(c.config.seed);
                          },
                      },
                      chain);
}
