// insert, update and delete. Each statement is applied (and journaled) on its
// own; failures are reported per statement in writeErrors, and an ordered
// batch stops at the first one, as MongoDB does.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bsonValidate.hpp"
#include "commands.hpp"
#include "documentId.hpp"
#include "queryRunner.hpp"
#include "updatePlan.hpp"

namespace docstore {
namespace {

constexpr std::size_t kMaxWriteBatch = 100000;

// `index` is the statement's place in the request, not in writeErrors: if statements 2 and 5 of an
// unordered batch fail, entries "0" and "1" of the reply carry index 2 and 5.
struct WriteError {
    std::size_t index;
    Error error;
};

// A document inserted by an upsert, kept for the reply's "upserted" array. `id` is set from
// `holder` once that is in place, so the two have to travel together.
struct Upserted {
    std::size_t index;
    bson_value_t id;
    BsonPtr holder;  // keeps the bytes `id` views
};

Error checkBatchSize(std::size_t n) {
    if (n == 0 || n > kMaxWriteBatch)
        return makeError(ErrorCode::InvalidLength, "Write batch sizes must be between 1 and 100000. Got " +
                                                       std::to_string(n) + " operations.");
    return Error::none();
}

// What insert, update and delete share: the collection they write, their
// statements (from the array or document sequence `field`) and "ordered".
struct WriteBatch {
    std::string_view collection;
    std::vector<DocView> statements;
    bool ordered = true;
};

// Stops at the first failure, which leaves `out` partly filled. The three commands call this
// before they take the catalog lock, so an error here fails the whole command with nothing
// written.
Error readWriteBatch(const Invocation& inv, std::string_view field, WriteBatch& out) {
    if (Error e = writableCollection(inv, out.collection); !e.ok()) return e;
    if (Error e = documentList(inv, field, out.statements); !e.ok()) return e;
    if (Error e = checkBatchSize(out.statements.size()); !e.ok()) return e;
    return readBool(inv, "ordered", out.ordered);
}

// With no errors the field is left out, so a reply without writeErrors means that every statement
// went through.
void appendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
    if (errors.empty()) return;
    bson_t arr;
    bson_append_array_begin(reply, "writeErrors", 11, &arr);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // BSON arrays are keyed "0", "1" and so on. `key` may end up pointing into `buf`, which
        // therefore has to outlive the append; ten digits and the terminator fit.
        char buf[16];
        const char* key;
        const auto klen = bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
        bson_t e;
        bson_append_document_begin(&arr, key, static_cast<int>(klen), &e);
        bson_append_int32(&e, "index", 5, static_cast<std::int32_t>(errors[i].index));
        bson_append_int32(&e, "code", 4, static_cast<std::int32_t>(errors[i].error.code));
        // A message can quote keys and values from the request, while a BSON string has to be
        // UTF-8, so the text is sanitized before it goes into the reply.
        const std::string msg = sanitizedUtf8(errors[i].error.message);
        bson_append_utf8(&e, "errmsg", 6, msg.data(), static_cast<int>(msg.size()));
        bson_append_document_end(&arr, &e);
    }
    bson_append_array_end(reply, &arr);
}

// Checks that statement `stmt` of `field` has only the fields in `allowed`.
Error checkStatementFields(const Invocation& inv, std::string_view field, DocView stmt,
                           std::initializer_list<std::string_view> allowed) {
    bson_iter_t it;
    iterInit(&it, stmt);
    while (bson_iter_next(&it)) {
        const std::string_view k = iterKey(&it);
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
            return makeError(ErrorCode::IDLUnknownField, "BSON field '" + std::string{inv.name} + "." +
                                                             std::string{field} + "." + std::string{k} +
                                                             "' is an unknown field.");
    }
    return Error::none();
}

Error missingStatementField(const Invocation& inv, std::string_view field, std::string_view key) {
    return makeError(ErrorCode::IDLFailedToParse, "BSON field '" + std::string{inv.name} + "." + std::string{field} +
                                                      "." + std::string{key} + "' is missing but a required field");
}

// Starts again from the front of `stmt` at each call, so callers can reuse one iterator and ask
// for fields in whatever order they like. After false, `it` rests on no field and must not be
// read.
bool statementField(DocView stmt, std::string_view key, bson_iter_t& it) { return iterInit(&it, stmt) && findKey(&it, key); }

// A statement-level collation other than simple changes matching: refused.
Error checkStatementCollation(DocView stmt) {
    // An absent or empty collation passes, and so does {locale: "simple"}. Another key is refused
    // even beside it: {locale: "simple", strength: 2} fails at strength.
    bson_iter_t it;
    if (!statementField(stmt, "collation", it)) return Error::none();
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return makeError(ErrorCode::TypeMismatch, "collation must be an object");
    const bson_value_t v = *bson_iter_value(&it);
    bson_iter_t c;
    iterInit(&c, viewOf(v));
    while (bson_iter_next(&c)) {
        if (iterKey(&c) == "locale" && BSON_ITER_HOLDS_UTF8(&c) && std::string_view{bson_iter_utf8(&c, nullptr)} == "simple")
            continue;
        return makeError(ErrorCode::NotImplemented, "docstore supports only the simple collation");
    }
    return Error::none();
}

}  // namespace

// Stores the batch under one exclusive lock, document by document. What goes wrong with a single
// document lands in writeErrors while the command itself returns no error; what readWriteBatch
// refuses fails it outright.
Error cmdInsert(Invocation& inv, bson_t* reply) {
    WriteBatch batch;
    if (Error e = readWriteBatch(inv, "documents", batch); !e.ok()) return e;
    const std::string_view coll = batch.collection;
    const std::vector<DocView>& docs = batch.statements;
    const bool ordered = batch.ordered;

    Catalog& catalog = inv.server.catalog;
    std::unique_lock lock{catalog.mutex()};
    // Stays null until a document passes its checks, so a batch in which none does leaves no new
    // collection behind.
    std::shared_ptr<Collection> c;
    std::size_t n = 0;
    std::vector<WriteError> errors;
    // The documents a few places ahead are read and their index slots asked
    // for while the current one is stored: each insert then finds its slots
    // in the cache rather than waiting for memory once per index.
    constexpr std::size_t kAhead = 6;
    // A ring of seven slots: document i uses slot i % 7, so the current one and the six after it
    // never share a slot.
    std::array<std::optional<IncomingDoc>, kAhead + 1> ahead;
    std::size_t preparedUpTo = 0;  // documents before it are prepared
    for (std::size_t i = 0; i < docs.size(); ++i) {
        Error e;
        if (docs[i].len > kMaxDocumentBytes) {
            e = makeError(ErrorCode::BSONObjectTooLarge, "object to insert too large. size in bytes: " +
                                                             std::to_string(docs[i].len) +
                                                             ", max size: " + std::to_string(kMaxDocumentBytes));
        } else {
            std::optional<IncomingDoc>& mine = ahead[i % ahead.size()];
            // The slot is empty when nothing was read ahead, as for the first document. Comparing
            // data pointers makes sure that it holds this very document before the earlier reading
            // is reused.
            if (!mine || mine->fields.doc().data != docs[i].data) mine.emplace(docs[i]);
            BsonPtr rebuilt;
            DocView doc;
            e = checkUtf8(mine->fields);
            if (e.ok()) e = normalizeForInsert(mine->fields, rebuilt, doc);
            bool created = false;
            if (e.ok() && !c) e = catalog.obtain(inv.db, coll, c, created);
            // Creating the collection is a write of its own, recorded even if the insert below
            // then fails.
            if (created) inv.wrote = true;
            if (e.ok()) {
                // With ten documents, i = 0 prepares 1 to 6 and i = 1 adds document 7. Preparing
                // only hashes keys and prefetches slots; whether a key is free has to be asked at
                // the insert, as documents stored in between may take it.
                for (preparedUpTo = std::max(preparedUpTo, i + 1); preparedUpTo < std::min(docs.size(), i + 1 + kAhead);
                     ++preparedUpTo) {
                    if (docs[preparedUpTo].len > kMaxDocumentBytes) continue;
                    c->prepare(ahead[preparedUpTo % ahead.size()].emplace(docs[preparedUpTo]));
                }
                // A document given its _id here is not the one read ahead.
                if (doc.data != docs[i].data) mine.emplace(doc);
                e = catalog.insert(*c, *mine);
            }
            // The slot may view `rebuilt`, which is freed at the end of this block, so it is
            // emptied here. That also leaves it free for document i + 7.
            mine.reset();
        }
        if (e.ok()) {
            ++n;
            inv.wrote = true;
            continue;
        }
        errors.push_back(WriteError{i, std::move(e)});
        if (ordered) break;
    }
    bson_append_int32(reply, "n", 1, static_cast<std::int32_t>(n));
    appendWriteErrors(reply, errors);
    return Error::none();
}

// Works in two passes: the first checks shapes without the lock and fails the whole command on a
// bad one, the second applies the statements and files failures one by one.
Error cmdUpdate(Invocation& inv, bson_t* reply) {
    WriteBatch batch;
    if (Error e = readWriteBatch(inv, "updates", batch); !e.ok()) return e;
    const std::string_view coll = batch.collection;
    const std::vector<DocView>& stmts = batch.statements;
    const bool ordered = batch.ordered;

    // The shape of every statement is checked before anything is written.
    struct Statement {
        DocView q;
        bson_value_t u;
        bool upsert = false;
        bool multi = false;
    };
    std::vector<Statement> parsed;
    for (DocView s : stmts) {
        if (Error e = checkStatementFields(inv, "updates", s,
                                           {"q", "u", "upsert", "multi", "arrayFilters", "hint", "collation", "c",
                                            "upsertSupplied"});
            !e.ok())
            return e;
        Statement st;
        bson_iter_t it;
        if (!statementField(s, "q", it)) return missingStatementField(inv, "updates", "q");
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return wrongType(inv, "updates.q", bson_iter_type(&it), "type 'object'");
        st.q = viewOf(*bson_iter_value(&it));
        if (!statementField(s, "u", it)) return missingStatementField(inv, "updates", "u");
        // The type of `u` is left to UpdatePlan::parse when the statement runs, so an update it
        // refuses becomes a writeErrors entry and earlier statements stay applied.
        st.u = *bson_iter_value(&it);
        if (statementField(s, "upsert", it)) st.upsert = isTruthy(&it);
        if (statementField(s, "multi", it)) st.multi = isTruthy(&it);
        if (statementField(s, "arrayFilters", it)) {
            bson_iter_t af;
            if (!BSON_ITER_HOLDS_ARRAY(&it) || (bson_iter_recurse(&it, &af) && bson_iter_next(&af)))
                return makeError(ErrorCode::NotImplemented, "docstore does not support arrayFilters");
        }
        if (statementField(s, "c", it))
            return makeError(ErrorCode::NotImplemented, "docstore does not support pipeline-style updates");
        if (Error e = checkStatementCollation(s); !e.ok()) return e;
        parsed.push_back(st);
    }

    Catalog& catalog = inv.server.catalog;
    std::unique_lock lock{catalog.mutex()};
    // Null when the collection does not exist: statements then match nothing, and only an upsert
    // creates it, after which later statements of the batch see it too.
    std::shared_ptr<Collection> c = catalog.find(inv.db, coll);
    std::int64_t matched = 0, modified = 0;
    std::vector<WriteError> errors;
    std::vector<Upserted> upserted;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const Statement& st = parsed[i];
        // Runs one statement and stops at its first error without undoing anything: if the second
        // of three documents fails in a multi update, the first stays changed and counted.
        auto run = [&]() -> Error {
            Filter filter;
            if (Error e = Filter::compile(st.q, filter); !e.ok()) return e;
            UpdatePlan plan;
            if (Error e = UpdatePlan::parse(st.u, plan); !e.ok()) return e;
            if (st.multi && plan.isReplacement())
                return makeError(ErrorCode::FailedToParse, "multi update is not supported for replacement-style update");
            // Matches are collected before the first change, so an update that moves a document
            // within an index cannot meet it twice. The ids stay good because replacing keeps a
            // document in its slot.
            std::vector<std::uint32_t> ids;
            if (c) {
                if (st.multi) {
                    ids = allMatches(*c, filter);
                } else if (const auto id = firstMatch(*c, filter)) {
                    ids.push_back(*id);
                }
            }
            for (std::uint32_t id : ids) {
                BsonPtr updated;
                const DocView old = c->doc(id);
                if (Error e = plan.apply(old, updated); !e.ok()) return e;
                ++matched;
                const DocView fresh = viewOf(updated.get());
                // A result equal byte for byte counts as matched but not modified and skips the
                // write: setting a field to the value it already has gives n 1, nModified 0.
                if (fresh.len == old.len && std::memcmp(fresh.data, old.data, old.len) == 0) continue;
                if (Error e = catalog.replace(*c, id, fresh); !e.ok()) {
                    // The match was counted before the store, so a document that could not be
                    // stored, say for a duplicate key, is taken out again.
                    --matched;
                    return e;
                }
                ++modified;
                inv.wrote = true;
            }
            if (!ids.empty() || !st.upsert) return Error::none();
            BsonPtr doc;
            if (Error e = plan.buildUpsert(st.q, doc); !e.ok()) return e;
            bool created = false;
            if (!c) {
                if (Error e = catalog.obtain(inv.db, coll, c, created); !e.ok()) return e;
                inv.wrote = true;
            }
            if (Error e = catalog.insert(*c, viewOf(doc.get())); !e.ok()) return e;
            inv.wrote = true;
            // An upsert counts in n but not in nModified; the "upserted" list is what tells it
            // from a match.
            ++matched;
            Upserted u{i, {}, std::move(doc)};
            // `doc` has been moved from, so the _id is read through `u.holder`, whose bytes stay
            // with the entry until the reply is built.
            idOf(viewOf(u.holder.get()), u.id);
            upserted.push_back(std::move(u));
            return Error::none();
        };
        if (Error e = run(); !e.ok()) {
            errors.push_back(WriteError{i, std::move(e)});
            if (ordered) break;
        }
    }
    bson_append_int32(reply, "n", 1, static_cast<std::int32_t>(matched));
    bson_append_int32(reply, "nModified", 9, static_cast<std::int32_t>(modified));
    if (!upserted.empty()) {
        bson_t arr;
        bson_append_array_begin(reply, "upserted", 8, &arr);
        for (std::size_t k = 0; k < upserted.size(); ++k) {
            char buf[16];
            const char* key;
            const auto klen = bson_uint32_to_string(static_cast<std::uint32_t>(k), &key, buf, sizeof buf);
            bson_t u;
            bson_append_document_begin(&arr, key, static_cast<int>(klen), &u);
            bson_append_int32(&u, "index", 5, static_cast<std::int32_t>(upserted[k].index));
            bson_append_value(&u, "_id", 3, &upserted[k].id);
            bson_append_document_end(&arr, &u);
        }
        bson_append_array_end(reply, &arr);
    }
    appendWriteErrors(reply, errors);
    return Error::none();
}

// Checks all shapes first, then deletes statement by statement under the exclusive lock. It never
// creates a collection: on a missing one, a statement with a valid filter deletes nothing and
// succeeds.
Error cmdDelete(Invocation& inv, bson_t* reply) {
    WriteBatch batch;
    if (Error e = readWriteBatch(inv, "deletes", batch); !e.ok()) return e;
    const std::string_view coll = batch.collection;
    const std::vector<DocView>& stmts = batch.statements;
    const bool ordered = batch.ordered;

    struct Statement {
        DocView q;
        bool justOne = false;
    };
    std::vector<Statement> parsed;
    for (DocView s : stmts) {
        if (Error e = checkStatementFields(inv, "deletes", s, {"q", "limit", "collation", "hint"}); !e.ok()) return e;
        Statement st;
        bson_iter_t it;
        if (!statementField(s, "q", it)) return missingStatementField(inv, "deletes", "q");
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return wrongType(inv, "deletes.q", bson_iter_type(&it), "type 'object'");
        st.q = viewOf(*bson_iter_value(&it));
        if (!statementField(s, "limit", it)) return missingStatementField(inv, "deletes", "limit");
        const auto limit = integralValue(&it);
        if (!limit || (*limit != 0 && *limit != 1))
            return makeError(ErrorCode::FailedToParse, "The limit field in delete objects must be 0 or 1. Got " +
                                                           valueToJson(*bson_iter_value(&it)));
        st.justOne = *limit == 1;
        if (Error e = checkStatementCollation(s); !e.ok()) return e;
        parsed.push_back(st);
    }

    Catalog& catalog = inv.server.catalog;
    std::unique_lock lock{catalog.mutex()};
    const std::shared_ptr<Collection> c = catalog.find(inv.db, coll);
    std::int64_t n = 0;
    std::vector<WriteError> errors;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        auto run = [&]() -> Error {
            Filter filter;
            if (Error e = Filter::compile(parsed[i].q, filter); !e.ok()) return e;
            // Comes after the compile, so a malformed filter is reported even when there is no
            // collection.
            if (!c) return Error::none();
            // Erasing empties a slot and leaves the others where they are, so ids gathered up
            // front remain right while the loop runs.
            std::vector<std::uint32_t> ids;
            if (parsed[i].justOne) {
                if (const auto id = firstMatch(*c, filter)) ids.push_back(*id);
            } else {
                ids = allMatches(*c, filter);
            }
            for (std::uint32_t id : ids) {
                if (Error e = catalog.erase(*c, id); !e.ok()) return e;
                ++n;
                inv.wrote = true;
            }
            return Error::none();
        };
        if (Error e = run(); !e.ok()) {
            errors.push_back(WriteError{i, std::move(e)});
            if (ordered) break;
        }
    }
    // Compaction gives documents new ids, so it waits until no statement holds any. It also runs
    // when an ordered batch stopped early, as the deletes before the error may have left gaps.
    if (c) c->compactIfSparse();
    bson_append_int32(reply, "n", 1, static_cast<std::int32_t>(n));
    appendWriteErrors(reply, errors);
    return Error::none();
}

}  // namespace docstore
