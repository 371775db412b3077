// commands: the database commands, each a function from an invocation to a
// reply, spelt and answered as a MongoDB 6.0 server does. The dispatcher
// (runCommand) checks the generic fields, rejects unknown ones and turns an
// Error into MongoDB's error reply; handlers append their result fields.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bsonDoc.hpp"
#include "catalog.hpp"
#include "cursor.hpp"
#include "error.hpp"
#include "wireMessage.hpp"

namespace docstore {

struct ServerState {
    explicit ServerState(Catalog& c) : catalog(c) {}
    Catalog& catalog;
    CursorRegistry cursors;
    std::atomic<std::int64_t> nextConnectionId{1};
};

struct Invocation {
    ServerState& server;
    std::string_view name;  // the command name as sent
    std::string_view db;
    DocView body;
    const std::vector<DocumentSequence>* sequences = nullptr;
    std::int64_t connectionId = 0;
    bool requestedSync = false;  // writeConcern {j: true} or {fsync: true}
    bool wrote = false;          // a handler changed stored data
};

// Runs the command in `body` (first key: its name) against `db`. Always
// returns a reply document, {ok: 0, errmsg, code, codeName} on failure.
BsonPtr runCommand(ServerState& server, std::string_view db, DocView body,
                   const std::vector<DocumentSequence>* sequences, std::int64_t connectionId);

// The hello/isMaster names, the only commands OP_QUERY still carries.
bool isHelloCommand(std::string_view name);

// --- helpers for handlers (commandArgs.cpp) ---

// The element `field` of the command body.
bool findField(const Invocation& inv, std::string_view field, bson_iter_t& it);
Error wrongType(const Invocation& inv, std::string_view field, bson_type_t got, std::string_view expected);
// Each sets `present` and reads the field when there; type errors as MongoDB's.
Error readDocument(const Invocation& inv, std::string_view field, DocView& out, bool& present);
Error readInteger(const Invocation& inv, std::string_view field, std::int64_t& out, bool& present);
Error readBool(const Invocation& inv, std::string_view field, bool& out);
Error readString(const Invocation& inv, std::string_view field, std::string_view& out, bool& present);
// The collection named by the command's first field, checked.
Error targetCollection(const Invocation& inv, std::string_view& out);
// The same, for a command that writes it: also refused for system.* collections.
Error writableCollection(const Invocation& inv, std::string_view& out);
// The documents of the array field or document sequence `field`.
Error documentList(const Invocation& inv, std::string_view field, std::vector<DocView>& out);
// InvalidNamespace unless `db` and `coll` are names MongoDB accepts.
Error checkDatabaseName(std::string_view db);
Error checkCollectionName(std::string_view db, std::string_view coll);
// InvalidNamespace for system.* collections, which clients may not write.
Error checkWritable(std::string_view db, std::string_view coll);
// {ok: 0, errmsg, code, codeName} for `e`.
void appendErrorFields(bson_t* out, const Error& e);
// The {cursor: {<batchName>: [...], id, ns}} of a reply, built in place: the
// batch is filled between begin and end. A CursorReply must not move.
struct CursorReply {
    bson_t cursor;
    bson_t batch;
};
void beginCursorReply(bson_t* reply, std::string_view batchName, CursorReply& r);
void endCursorReply(bson_t* reply, CursorReply& r, std::int64_t id, std::string_view ns);

// --- handlers ---
Error cmdHello(Invocation& inv, bson_t* reply);
Error cmdPing(Invocation& inv, bson_t* reply);
Error cmdBuildInfo(Invocation& inv, bson_t* reply);
// Documents examined by the queries of the collections that exist, since start.
Error cmdServerStatus(Invocation& inv, bson_t* reply);
Error cmdGetParameter(Invocation& inv, bson_t* reply);
Error cmdGetLog(Invocation& inv, bson_t* reply);
Error cmdEndSessions(Invocation& inv, bson_t* reply);
Error cmdFind(Invocation& inv, bson_t* reply);
Error cmdGetMore(Invocation& inv, bson_t* reply);
Error cmdKillCursors(Invocation& inv, bson_t* reply);
Error cmdCount(Invocation& inv, bson_t* reply);
Error cmdAggregate(Invocation& inv, bson_t* reply);
Error cmdInsert(Invocation& inv, bson_t* reply);
Error cmdUpdate(Invocation& inv, bson_t* reply);
Error cmdDelete(Invocation& inv, bson_t* reply);
Error cmdCreate(Invocation& inv, bson_t* reply);
Error cmdDrop(Invocation& inv, bson_t* reply);
Error cmdDropDatabase(Invocation& inv, bson_t* reply);
Error cmdListCollections(Invocation& inv, bson_t* reply);
Error cmdListDatabases(Invocation& inv, bson_t* reply);
Error cmdCreateIndexes(Invocation& inv, bson_t* reply);
Error cmdListIndexes(Invocation& inv, bson_t* reply);
Error cmdDropIndexes(Invocation& inv, bson_t* reply);

}  // namespace docstore
