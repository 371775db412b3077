// decodedTransaction: a stored transaction read from its raw hex, for /tx.
#pragma once

#include <optional>
#include <vector>

#include "api/explorerModels.hpp"
#include "store/chainStore.hpp"
#include "txformat/addressEncoding.hpp"
#include "txformat/rawTransaction.hpp"

namespace chainflow {

// `tx` as /tx writes it, its outputs' addresses encoded for `network` (null
// lists when it is not known); fee left null.
DecodedTxModel decodedModel(const RawTransaction& tx, std::optional<Network> network);

// The first of `records` whose hex reads as a transaction, decoded, with its
// fee: the spent outputs' values (each read from its own transaction's stored
// hex, all of them found in one read of "txs") minus the outputs'. The fee
// stays null for a coinbase, when a spent transaction is not stored or its
// output is not there, and when that read fails (logged). None when no
// record's hex reads.
std::optional<DecodedTxModel> decodeStoredTx(const ChainStore& store, const std::vector<TxModel>& records,
                                             std::optional<Network> network);

}  // namespace chainflow
