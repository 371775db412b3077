/*
 * Holds the collection handles shared by the whole process and fills them in with their database
 * and collection names. getSession has to run before openCollections, because it supplies the
 * default database name.
 */
#include "mongoOperations.hpp"

#include "log.hpp"
#include "readConfig.hpp"

Collection blockCollection;
Collection txCollection;
Collection addressCollection;
Collection nodeCollection;
Collection edgeCollection;
Collection dateCountCollection;
Collection hourCountCollection;

std::string getSession() {
    Connection connection = connectDatabase("mongodb://" + config.Mongodb.IP);
    if (!connection.error.ok()) startupStop(connection.error.text);
    return connection.defaultDatabase;
}

void openCollections(const std::string& database, const std::string& defaultDatabase) {
    // A configured name wins; the connection's default serves only when that name is empty.
    const std::string& db = database.empty() ? defaultDatabase : database;
    blockCollection = {db, "blocks"};
    txCollection = {db, "txs"};
    addressCollection = {db, "address"};
    nodeCollection = {db, "nodes"};
    edgeCollection = {db, "edges"};
    dateCountCollection = {db, "dateCounts"};
    hourCountCollection = {db, "hourCounts"};
}
