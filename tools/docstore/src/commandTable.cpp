// The command table and the dispatcher that every request goes through.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>

#include "commands.hpp"
#include "log.hpp"

namespace docstore {
namespace {

using Handler = Error (*)(Invocation&, bson_t*);

// One row of the table: what to run and what checkFields and runCommand demand before running it.
// The views and spans refer to constants that live as long as the program, so rows can be shared
// freely.
struct CommandInfo {
    std::string_view name;
    Handler run;
    std::span<const std::string_view> fields = {};  // accepted beyond the generic ones
    bool anyFields = false;                    // the handshake takes whatever drivers send
    // Enforced by runCommand; checkCommandFields does not look at it.
    bool adminOnly = false;
};

// Fields drivers add to any command.
constexpr std::string_view kGenericFields[] = {
    "$db",         "lsid",       "$readPreference", "$clusterTime", "apiVersion", "apiStrict",
    "apiDeprecationErrors", "comment", "maxTimeMS", "readConcern", "writeConcern", "$audit",
    "$client",     "$configServerState", "$topologyTime", "$configTime", "mayBypassWriteBlocking",
    "txnNumber",   "autocommit", "startTransaction", "stmtId"};

// Listing a name in one of these arrays only gets it past checkFields. Nothing in this table looks
// at the value, so acting on the field or refusing it is up to the handler.
constexpr std::string_view kGetParameterFields[] = {"featureCompatibilityVersion", "authenticationMechanisms",
                                                    "logLevel", "quiet"};
constexpr std::string_view kFindFields[] = {
    "filter",     "sort",     "projection", "hint",         "skip",        "limit",     "batchSize",
    "singleBatch", "max",     "min",        "returnKey",    "showRecordId", "tailable", "oplogReplay",
    "noCursorTimeout", "awaitData", "allowPartialResults", "collation", "allowDiskUse", "let", "readOnce"};
constexpr std::string_view kGetMoreFields[] = {"collection", "batchSize", "term", "lastKnownCommittedOpTime"};
constexpr std::string_view kKillCursorsFields[] = {"cursors"};
constexpr std::string_view kCountFields[] = {"query", "limit", "skip", "hint", "collation", "fields"};
constexpr std::string_view kAggregateFields[] = {"pipeline", "cursor", "explain", "allowDiskUse", "collation",
                                                 "hint", "let", "bypassDocumentValidation"};
// The command to explain is the value of the first element, which checkFields skips, so its own
// fields need no place here.
constexpr std::string_view kExplainFields[] = {"verbosity"};
// "documents" must be listed even for clients that send it as a document sequence, since sequence
// identifiers are checked against the same list. The same goes for "updates" and "deletes" below.
constexpr std::string_view kInsertFields[] = {"documents", "ordered", "bypassDocumentValidation", "let"};
constexpr std::string_view kUpdateFields[] = {"updates", "ordered", "bypassDocumentValidation", "let"};
constexpr std::string_view kDeleteFields[] = {"deletes", "ordered", "let"};
constexpr std::string_view kCreateFields[] = {
    "capped",   "size",        "max",       "autoIndexId",     "validator",   "validationLevel",
    "validationAction", "indexOptionDefaults", "viewOn", "pipeline", "collation", "storageEngine",
    "clusteredIndex", "timeseries", "expireAfterSeconds", "changeStreamPreAndPostImages", "idIndex",
    "encryptedFields", "flags"};
constexpr std::string_view kListCollectionsFields[] = {"filter", "nameOnly", "authorizedCollections", "cursor",
                                                       "includePendingDrops"};
constexpr std::string_view kListDatabasesFields[] = {"filter", "nameOnly", "authorizedDatabases"};
constexpr std::string_view kCreateIndexesFields[] = {"indexes", "commitQuorum", "ignoreUnknownIndexOptions"};
constexpr std::string_view kListIndexesFields[] = {"cursor", "includeBuildUUIDs", "includeIndexBuildInfo"};
constexpr std::string_view kDropIndexesFields[] = {"index"};

// Aliases are rows of their own that share a handler, because names are matched exactly, case
// included. A row without `fields` or `anyFields` accepts the generic fields and no others.
const CommandInfo kCommands[] = {
    {.name = "hello", .run = cmdHello, .anyFields = true},
    {.name = "isMaster", .run = cmdHello, .anyFields = true},
    {.name = "ismaster", .run = cmdHello, .anyFields = true},
    {.name = "ping", .run = cmdPing},
    {.name = "buildInfo", .run = cmdBuildInfo},
    {.name = "buildinfo", .run = cmdBuildInfo},
    {.name = "serverStatus", .run = cmdServerStatus, .anyFields = true},
    {.name = "getParameter", .run = cmdGetParameter, .fields = kGetParameterFields, .adminOnly = true},
    {.name = "getLog", .run = cmdGetLog, .adminOnly = true},
    {.name = "endSessions", .run = cmdEndSessions},
    {.name = "find", .run = cmdFind, .fields = kFindFields},
    {.name = "getMore", .run = cmdGetMore, .fields = kGetMoreFields},
    {.name = "killCursors", .run = cmdKillCursors, .fields = kKillCursorsFields},
    {.name = "count", .run = cmdCount, .fields = kCountFields},
    {.name = "aggregate", .run = cmdAggregate, .fields = kAggregateFields},
    {.name = "explain", .run = cmdExplain, .fields = kExplainFields},
    {.name = "insert", .run = cmdInsert, .fields = kInsertFields},
    {.name = "update", .run = cmdUpdate, .fields = kUpdateFields},
    {.name = "delete", .run = cmdDelete, .fields = kDeleteFields},
    {.name = "create", .run = cmdCreate, .fields = kCreateFields},
    {.name = "drop", .run = cmdDrop},
    {.name = "dropDatabase", .run = cmdDropDatabase},
    {.name = "listCollections", .run = cmdListCollections, .fields = kListCollectionsFields},
    {.name = "listDatabases", .run = cmdListDatabases, .fields = kListDatabasesFields, .adminOnly = true},
    {.name = "createIndexes", .run = cmdCreateIndexes, .fields = kCreateIndexesFields},
    {.name = "listIndexes", .run = cmdListIndexes, .fields = kListIndexesFields},
    {.name = "dropIndexes", .run = cmdDropIndexes, .fields = kDropIndexesFields},
    {.name = "deleteIndexes", .run = cmdDropIndexes, .fields = kDropIndexesFields},
};

// The map is built at the first call, which C++ guarantees happens once even with several threads,
// and is only read afterwards. Its keys and pointers refer into kCommands, which never changes or
// moves. Returns null for an unknown name.
const CommandInfo* lookupCommand(std::string_view name) {
    static const auto table = [] {
        std::unordered_map<std::string_view, const CommandInfo*> t;
        for (const CommandInfo& c : kCommands) t.emplace(c.name, &c);
        return t;
    }();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

bool contains(std::span<const std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Refuses a command with a field it does not know instead of ignoring it, so a misspelt option
// cannot change a result unnoticed. For example, { find: "c", filter: {}, foo: 1 } gives "BSON
// field 'find.foo' is an unknown field."
Error checkFields(const CommandInfo& info, const Invocation& inv) {
    // Skips the check of the sequences as well as that of the body.
    if (info.anyFields) return Error::none();
    auto known = [&](std::string_view f) { return contains(kGenericFields, f) || contains(info.fields, f); };
    bson_iter_t it;
    iterInit(&it, inv.body);
    // Steps over the first element, whose key is the command's name and so is in neither list.
    bson_iter_next(&it);
    while (bson_iter_next(&it)) {
        const std::string_view f = iterKey(&it);
        if (!known(f))
            return makeError(ErrorCode::IDLUnknownField,
                             "BSON field '" + std::string{info.name} + "." + std::string{f} + "' is an unknown field.");
    }
    if (inv.sequences) {
        for (const auto& seq : *inv.sequences)
            if (!known(seq.identifier))
                return makeError(ErrorCode::IDLUnknownField, "BSON field '" + std::string{info.name} + "." +
                                                                 std::string{seq.identifier} + "' is an unknown field.");
    }
    return Error::none();
}

// Checks the values of generic fields that checkFields has let through by name. It takes the
// invocation as non-const because a write concern can set requestedSync, which runCommand reads
// after the handler is done.
Error checkGenericFields(Invocation& inv) {
    bson_iter_t it;
    // Presence alone is enough to refuse: even `autocommit: true` fails.
    for (std::string_view f : {"txnNumber", "autocommit", "startTransaction"}) {
        if (findField(inv, f, it))
            return makeError(ErrorCode::IllegalOperation,
                             "Transaction numbers are only allowed on a replica set member or mongos");
    }
    std::string_view api;
    bool present = false;
    // The version must be the string "1"; the number 1 is a wrong type.
    if (Error e = readString(inv, "apiVersion", api, present); !e.ok()) return e;
    if (present && api != "1") return makeError(ErrorCode::APIVersionError, "API version must be \"1\"");

    if (findField(inv, "writeConcern", it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return wrongType(inv, "writeConcern", bson_iter_type(&it), "type 'object'");
        const bson_value_t wc = *bson_iter_value(&it);
        bson_iter_t w;
        iterInit(&w, viewOf(wc));
        while (bson_iter_next(&w)) {
            const std::string_view k = iterKey(&w);
            // Passes "majority", 0 and 1. Another string, a negative number or a number above 1
            // each gets its own error code.
            if (k == "w") {
                if (BSON_ITER_HOLDS_UTF8(&w)) {
                    std::uint32_t len = 0;
                    const char* s = bson_iter_utf8(&w, &len);
                    if (std::string_view{s, len} != "majority")
                        return makeError(ErrorCode::UnknownReplWriteConcern,
                                         "No write concern mode named '" + std::string{s, len} +
                                             "' found in replica set configuration");
                } else if (const auto n = integralValue(&w)) {
                    if (*n < 0) return makeError(ErrorCode::FailedToParse, "w has to be a non-negative number");
                    if (*n > 1) return makeError(ErrorCode::BadValue, "cannot use 'w' > 1 on a standalone");
                } else {
                    return makeError(ErrorCode::FailedToParse, "w has to be a number or a string");
                }
            } else if ((k == "j" || k == "fsync") && isTruthy(&w)) {
                // Only ever set, never cleared: with { j: true, fsync: false } the sync is still
                // requested. Keys other than w, j and fsync are passed over without an error.
                inv.requestedSync = true;
            }
        }
    }
    return Error::none();
}

// Starts a fresh document, so that fields a handler appended before it failed do not end up in the
// error reply.
BsonPtr errorReply(const Error& e) {
    BsonPtr r = newBson();
    appendErrorFields(r.get(), e);
    return r;
}

}  // namespace

// Looks the command up and checks its field names without running it. The database name, the admin
// rule and the values of generic fields are not checked here; runCommand does that itself.
Error checkCommandFields(const Invocation& inv) {
    const CommandInfo* info = lookupCommand(inv.name);
    if (!info) return makeError(ErrorCode::CommandNotFound, "no such command: '" + std::string{inv.name} + "'");
    return checkFields(*info, inv);
}

// Must list the same spellings as the cmdHello rows of kCommands.
bool isHelloCommand(std::string_view name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

// Every outcome, failures included, comes back as a reply document. The checks run from the
// command's name to its generic fields and stop at the first error, so a handler starts only when
// all have passed. `name` and the invocation view `body`, which must stay alive for the whole
// call.
BsonPtr runCommand(ServerState& server, std::string_view db, DocView body,
                   const std::vector<DocumentSequence>* sequences, std::int64_t connectionId) {
    bson_iter_t it;
    // Covers both a body that cannot be read and one without elements. Past this point a first
    // element exists, which checkFields and targetCollection rely on.
    if (!iterInit(&it, body) || !bson_iter_next(&it))
        return errorReply(makeError(ErrorCode::FailedToParse, "no command name in an empty document"));
    const std::string_view name = iterKey(&it);
    Invocation inv{server, name, db, body, sequences, connectionId};
    const CommandInfo* info = lookupCommand(name);
    if (!info) return errorReply(makeError(ErrorCode::CommandNotFound, "no such command: '" + std::string{name} + "'"));
    if (Error e = checkDatabaseName(db); !e.ok()) return errorReply(e);
    if (info->adminOnly && db != "admin")
        return errorReply(makeError(ErrorCode::Unauthorized,
                                    std::string{name} + " may only be run against the admin database."));
    if (Error e = checkFields(*info, inv); !e.ok()) return errorReply(e);
    if (Error e = checkGenericFields(inv); !e.ok()) return errorReply(e);

    BsonPtr reply = newBson();
    const Error failed = info->run(inv, reply.get());
    // Null when the catalog has no journal; commit, sync and compaction are then all skipped, and
    // a requested sync has no effect.
    Journal* journal = server.catalog.journal();
    // What the command journaled is written before anyone hears of it,
    // together with what other writers queued meanwhile.
    if (journal && (inv.wrote || !failed.ok())) {
        // Failed commands are committed too, whether or not they set `wrote`. If the commit itself
        // fails, its error replaces the handler's result, be that a success or an error.
        if (Error e = journal->commit(); !e.ok()) {
            logLine(e.message);
            return errorReply(e);
        }
    }
    // Comes after the commit, so the handler's own error is reported only once that has gone
    // through. A failed command goes no further: it is neither synced nor considered for
    // compaction.
    if (!failed.ok()) return errorReply(failed);
    if (inv.wrote && journal) {
        // The commit above is done for every write, while the sync is done only when the journal
        // is set to it or the client asked with `j` or `fsync`.
        if (journal->syncEachWrite() || inv.requestedSync) {
            if (Error e = journal->sync(); !e.ok()) {
                logLine(e.message);
                // By now the write is applied and committed, so a failed sync does not turn the
                // reply into an error: it keeps the handler's fields and `ok: 1`, and gains a
                // writeConcernError beside them.
                bson_t wce;
                bson_append_document_begin(reply.get(), "writeConcernError", 17, &wce);
                bson_append_int32(&wce, "code", 4, static_cast<std::int32_t>(e.code));
                const std::string cn = codeName(e.code);
                bson_append_utf8(&wce, "codeName", 8, cn.data(), static_cast<int>(cn.size()));
                const std::string message = sanitizedUtf8(e.message);
                bson_append_utf8(&wce, "errmsg", 6, message.data(), static_cast<int>(message.size()));
                bson_append_document_end(reply.get(), &wce);
            }
        }
        // Reached after a failed sync as well, since that branch does not return.
        server.catalog.compactJournalIfWorthIt();
    }
    // Added here for all successful commands, so a handler must not append an `ok` of its own, or
    // the reply would hold the key twice.
    bson_append_double(reply.get(), "ok", 2, 1.0);
    return reply;
}

}  // namespace docstore
