// fixtureChain: a chain read from one hand-written JSON file (see README.md).
// The loader checks the file, fills the fields a node derives, and keeps each
// answer as finished JSON text: fixtures are small.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dialect.hpp"
#include "errors.hpp"
#include "hash.hpp"

struct FixtureBlock {
    Hash32 hash;
    std::string verbose;       // the "getblock" result, verbosity 1
    std::string withTxs;       // verbosity 2: every transaction in full
    std::string withPrevouts;  // verbosity 3 (current dialect): inputs with "prevout"
    std::string hex;           // the "getblock" result, verbosity 0 (a JSON string)
    bool allTxsHeld = true;    // false: it lists an unfetchable transaction, so only 0 and 1 are answered
};

struct FixtureTx {
    std::string verbose;  // the verbose "getrawtransaction" result
    std::string hex;      // the plain result (a JSON string)
};

struct FixtureChain {
    Dialect dialect = Dialect::V0_16;  // the shape of every answer
    std::int64_t baseHeight = 0;       // height of blocks[0]
    std::vector<FixtureBlock> blocks;
    std::unordered_map<Hash32, std::size_t, Hash32Hasher> blockIndex;
    std::unordered_map<Hash32, FixtureTx, Hash32Hasher> txs;
    // Listed as unfetchable; true for the genesis coinbase, which gets its own message.
    std::unordered_map<Hash32, bool, Hash32Hasher> unfetchable;
    std::string accounts;  // the "listaccounts" result
};

struct FixtureLoad {
    FixtureChain chain;
    Error error;  // names the file and the place in it
};

// Reads, checks and renders the fixture at `path` in the answers of `dialect`.
FixtureLoad loadFixture(const std::string& path, Dialect dialect);
