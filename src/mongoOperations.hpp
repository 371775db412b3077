// mongoOperations: the database connection, the collection handles, and the
// store operations on chain records and the transaction graph.
#pragma once

#include "docdb.hpp"
#include "errors.hpp"

// The process-wide collection handles, set once by openCollections() on the
// main thread before any other thread exists; only read afterwards.
extern Collection blockCollection;      // "blocks"
extern Collection txCollection;         // "txs"
extern Collection addressCollection;    // "address"
extern Collection nodeCollection;       // "nodes"
extern Collection edgeCollection;       // "edges"
extern Collection dateCountCollection;  // "dateCounts": reserved, never read or written
extern Collection hourCountCollection;  // "hourCounts"

// Connects to "mongodb://" + config.Mongodb.IP and waits for a server that
// answers. A failure is a start-up stop. Returns the connection's default
// database name.
std::string getSession();

// Sets the seven handles, in `database`, or in `defaultDatabase` when it is empty.
void openCollections(const std::string& database, const std::string& defaultDatabase);
