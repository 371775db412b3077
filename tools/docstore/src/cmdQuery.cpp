// find, getMore, killCursors, count, and aggregate in the one shape that
// counts documents.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "commands.hpp"
#include "queryRunner.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

// Runs the read commands: it checks the request, takes the catalog lock shared, walks a collection
// and writes the reply. A find that is not finished leaves its Cursor in the server's cursor
// registry under an id; getMore checks it out, fills another batch and checks it in again, and
// killCursors checks it out and lets it go. Count, the counting form of aggregate, and explain of
// count all go through countIn. Explain uses the same argument readers as the commands it
// explains. Arguments are checked before the lock is taken, and errors are returned before any
// reply is begun.
constexpr std::int64_t kDefaultFirstBatch = 101;

// Has static storage, so a DocView of it can be kept in argument structs after emptyDoc returns.
const std::uint8_t kEmptyDoc[5] = {5, 0, 0, 0, 0};
constexpr DocView emptyDoc() { return DocView{kEmptyDoc, 5}; }

// Zero passes, so callers can run this on a field that was absent and still holds its starting 0.
Error nonNegative(std::string_view field, std::int64_t v) {
    if (v >= 0) return Error::none();
    return makeError(ErrorCode::BadValue, "BSON field '" + std::string{field} + "' value must be >= 0, actual value '" +
                                              std::to_string(v) + "'");
}

// Collation changes results, so any but the simple one is refused.
Error checkCollation(const Invocation& inv) {
    DocView c;
    bool present = false;
    // One return serves two cases: a read error, or no collation at all, where e holds success.
    if (Error e = readDocument(inv, "collation", c, present); !e.ok() || !present) return e;
    bson_iter_t it;
    iterInit(&it, c);
    while (bson_iter_next(&it)) {
        // Each field is tested, so {locale: "simple"} and {} pass, but {locale: "simple",
        // strength: 1} is refused at its second field.
        if (iterKey(&it) == "locale" && BSON_ITER_HOLDS_UTF8(&it) &&
            std::string_view{bson_iter_utf8(&it, nullptr)} == "simple")
            continue;
        return makeError(ErrorCode::NotImplemented, "docstore supports only the simple collation");
    }
    return Error::none();
}

// A hint must name an existing index (by name or key pattern), or be $natural.
Error checkHint(const Invocation& inv, const Collection& c) {
    bson_iter_t it;
    if (!findField(inv, "hint", it)) return Error::none();
    // Built up front because both the lookup by name and the lookup by key pattern end in it. The
    // hint is only validated here; nothing about it is handed on to openQuery.
    const Error unknown = makeError(ErrorCode::BadValue,
                                    "error processing query: planner returned error :: caused by :: hint provided "
                                    "does not correspond to an existing index");
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        const std::string_view name = bson_iter_utf8(&it, nullptr);
        return c.findIndex(name) ? Error::none() : unknown;
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return wrongType(inv, "hint", bson_iter_type(&it), "types '[string, object]'");
    // Copies the value struct out of the iterator, not the bytes it points to, which still belong
    // to the request.
    const bson_value_t v = *bson_iter_value(&it);
    bson_iter_t h;
    iterInit(&h, viewOf(v));
    // An empty hint object counts as no hint.
    if (!bson_iter_next(&h)) return Error::none();
    if (iterKey(&h) == "$natural") {
        // Only the first key decides that this is a $natural hint, and its value must be 1 or -1.
        const auto d = integralValue(&h);
        if (!d || (*d != 1 && *d != -1))
            return makeError(ErrorCode::BadValue, "$natural hint cannot be set to a value other than -1 or 1.");
        return Error::none();
    }
    for (const auto& index : c.indexes())
        if (compareDocuments(index->definition().keyPattern.view(), viewOf(v)) == 0) return Error::none();
    return unknown;
}

// Lets a client send an unsupported option explicitly as false, which drivers may do, and refuses
// it only when it is on.
Error readFlagMustBeFalse(const Invocation& inv, std::string_view field, ErrorCode code, std::string message) {
    bool on = false;
    if (Error e = readBool(inv, field, on); !e.ok()) return e;
    return on ? makeError(code, std::move(message)) : Error::none();
}

}  // namespace

namespace {

// A find command's arguments, checked.
struct FindArgs {
    // A view, like the documents in q, so a FindArgs must not outlive the request it was read
    // from.
    std::string_view coll;
    QueryRequest q;
    // Starting value for a find that gives no batchSize. An explicit 0 is different: it asks for a
    // cursor with an empty first batch.
    std::int64_t batchSize = kDefaultFirstBatch;
    bool singleBatch = false;
    bool noTimeout = false;
    bool showRecordId = false;
};

// Stops at the first bad field, so the order of the reads decides which error a client sees when
// several are wrong. Needs no lock, as it looks only at the request.
Error readFind(const Invocation& inv, FindArgs& a) {
    if (Error e = targetCollection(inv, a.coll); !e.ok()) return e;
    QueryRequest& q = a.q;
    bool present = false;
    // Set before the read, so a find without a filter matches every document.
    q.filter = emptyDoc();
    if (Error e = readDocument(inv, "filter", q.filter, present); !e.ok()) return e;
    if (Error e = readDocument(inv, "projection", q.projection, present); !e.ok()) return e;
    if (Error e = readDocument(inv, "sort", q.sort, present); !e.ok()) return e;
    if (Error e = readInteger(inv, "skip", q.skip, present); !e.ok()) return e;
    if (Error e = nonNegative("skip", q.skip); !e.ok()) return e;
    if (Error e = readInteger(inv, "limit", q.limit, present); !e.ok()) return e;
    if (Error e = nonNegative("limit", q.limit); !e.ok()) return e;
    if (Error e = readInteger(inv, "batchSize", a.batchSize, present); !e.ok()) return e;
    if (Error e = nonNegative("batchSize", a.batchSize); !e.ok()) return e;
    if (Error e = readBool(inv, "singleBatch", a.singleBatch); !e.ok()) return e;
    if (Error e = readBool(inv, "noCursorTimeout", a.noTimeout); !e.ok()) return e;
    // Checked before awaitData, so a request with both flags on gets the tailable error, and the
    // awaitData message is only reached when tailable is off.
    if (Error e = readFlagMustBeFalse(inv, "tailable", ErrorCode::BadValue,
                                      "error processing query: tailable cursor requested on non capped collection");
        !e.ok())
        return e;
    if (Error e = readFlagMustBeFalse(inv, "awaitData", ErrorCode::FailedToParse,
                                      "Cannot set 'awaitData' without also setting 'tailable'");
        !e.ok())
        return e;
    if (Error e = readFlagMustBeFalse(inv, "returnKey", ErrorCode::NotImplemented, "docstore does not support returnKey");
        !e.ok())
        return e;
    if (Error e = readBool(inv, "showRecordId", a.showRecordId); !e.ok()) return e;
    for (std::string_view bound : {"min", "max"}) {
        DocView d;
        if (Error e = readDocument(inv, bound, d, present); !e.ok()) return e;
        // An empty BSON document is 5 bytes long, so min: {} is accepted and anything longer is
        // refused.
        if (present && d.len > 5) return makeError(ErrorCode::NotImplemented, "docstore does not support min/max");
    }
    return checkCollation(inv);
}

}  // namespace

// Opens the query and fills the first batch, then either registers the cursor for getMore or lets
// it die here. A missing collection is no error: it gives an empty batch and cursor id 0.
Error cmdFind(Invocation& inv, bson_t* reply) {
    FindArgs a;
    if (Error e = readFind(inv, a); !e.ok()) return e;
    const QueryRequest& q = a.q;
    const std::string ns = std::string{inv.db} + "." + std::string{a.coll};
    // Compiled before the lock; a missing collection still gets the query checked, as from a server.
    PreparedQuery prepared;
    // The error is held back rather than returned, because its weight depends on the collection:
    // if there is one, a bad hint is reported first; if not, only a filter error counts.
    const Error invalid = prepareQuery(q, prepared);
    std::shared_lock lock{inv.server.catalog.mutex()};
    // Works on the lock above, so it has to be declared after it, and is destroyed before it.
    ReadYield yield{lock};
    const auto c = inv.server.catalog.find(inv.db, a.coll);
    std::unique_ptr<Cursor> cur;
    if (c) {
        // Needs the lock, since it reads the collection's index list.
        if (Error e = checkHint(inv, *c); !e.ok()) return e;
        if (!invalid.ok()) return invalid;
        if (Error e = openQuery(c, q, prepared, cur, &yield); !e.ok()) return e;
        cur->showRecordId = a.showRecordId;
    } else {
        // Only the filter counts here: projection and sort are not looked at without a collection.
        lock.unlock();
        // Compiled again on its own because the held error does not tell whether the filter, the
        // projection or the sort caused it.
        Filter f;
        if (Error e = Filter::compile(q.filter, f); !e.ok()) return e;
    }
    CursorReply r;
    // From here on nothing returns an error, so the reply is never left with an open batch.
    beginCursorReply(reply, "firstBatch", r);
    std::int64_t id = 0;
    if (cur) {
        // A batchSize of 0 must not reach fillBatch, where 0 does not mean an empty batch: getMore
        // passes it when no size is given. Here 0 skips the fill and counts as not exhausted, so
        // the cursor is kept.
        const bool exhausted =
            a.batchSize == 0 ? false : fillBatch(*cur, static_cast<std::size_t>(a.batchSize), &r.batch, &yield);
        // With singleBatch the cursor is dropped even if documents remain, and the id stays 0,
        // which tells the client there is no more to fetch.
        if (!exhausted && !a.singleBatch) {
            // Set before add, which takes ownership and leaves cur empty.
            cur->noTimeout = a.noTimeout;
            id = inv.server.cursors.add(std::move(cur));
        }
    }
    endCursorReply(reply, r, id, ns);
    return Error::none();
}

// Holds the cursor outside the registry while it works. Each path has to decide its fate: checkin
// keeps it for the next call, and leaving without checkin destroys it.
Error cmdGetMore(Invocation& inv, bson_t* reply) {
    std::int64_t id = 0;
    bool present = false;
    if (Error e = readInteger(inv, "getMore", id, present); !e.ok()) return e;
    std::string_view coll;
    if (Error e = readString(inv, "collection", coll, present); !e.ok()) return e;
    if (!present)
        return makeError(ErrorCode::IDLFailedToParse, "BSON field 'getMore.collection' is missing but a required field");
    // Stays 0 when the client gives no size, and fillBatch then goes without a requested count.
    std::int64_t batchSize = 0;
    if (Error e = readInteger(inv, "batchSize", batchSize, present); !e.ok()) return e;
    if (Error e = nonNegative("batchSize", batchSize); !e.ok()) return e;

    std::unique_ptr<Cursor> cur = inv.server.cursors.checkout(id);
    if (!cur) return makeError(ErrorCode::CursorNotFound, "cursor id " + std::to_string(id) + " not found");
    // Both database and collection must match those the cursor was opened on, so knowing an id is
    // not enough to read from another namespace.
    if (cur->db != inv.db || cur->coll != coll) {
        // Copied first, because the checkin on the next line moves the cursor away. It goes back
        // so that a mistaken request does not end someone else's query.
        const std::string owner = cur->ns;
        inv.server.cursors.checkin(id, std::move(cur));
        return makeError(ErrorCode::Unauthorized, "Requested getMore on namespace '" + std::string{inv.db} + "." +
                                                      std::string{coll} + "', but cursor belongs to a different namespace " +
                                                      owner);
    }
    std::shared_lock lock{inv.server.catalog.mutex()};
    ReadYield yield{lock};
    // The collection may have been dropped between two batches. The cursor is not checked in here,
    // so a further getMore with this id will not find it.
    if (cur->collection && cur->collection->dropped)
        return makeError(ErrorCode::QueryPlanKilled, "collection dropped");
    CursorReply r;
    beginCursorReply(reply, "nextBatch", r);
    const bool exhausted = fillBatch(*cur, static_cast<std::size_t>(batchSize), &r.batch, &yield);
    // Copied while cur is still valid; the next line may move it into the registry, yet the reply
    // needs the namespace after that.
    const std::string ns = cur->ns;
    if (!exhausted) inv.server.cursors.checkin(id, std::move(cur));
    // Id 0 tells the client that the cursor is finished. Otherwise the same id is sent back for
    // the next getMore.
    endCursorReply(reply, r, exhausted ? 0 : id, ns);
    return Error::none();
}

// Sorts the requested ids into killed and not found. An id given twice, such as [7, 7], is killed
// the first time and not found the second.
Error cmdKillCursors(Invocation& inv, bson_t* reply) {
    std::string_view coll;
    if (Error e = targetCollection(inv, coll); !e.ok()) return e;
    bson_iter_t it;
    if (!findField(inv, "cursors", it))
        return makeError(ErrorCode::IDLFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field");
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return wrongType(inv, "cursors", bson_iter_type(&it), "type 'array'");
    const bson_value_t arr = *bson_iter_value(&it);
    std::vector<std::int64_t> killed, notFound;
    bson_iter_t el;
    iterInit(&el, viewOf(arr));
    while (bson_iter_next(&el)) {
        const auto id = integralValue(&el);
        if (!id) return wrongType(inv, "cursors", bson_iter_type(&el), "type 'long'");
        // Checking out takes the cursor from the registry; unless it is checked in again, it is
        // destroyed when cur leaves scope at the end of this round. That is the kill.
        std::unique_ptr<Cursor> cur = inv.server.cursors.checkout(*id);
        if (!cur) {
            notFound.push_back(*id);
        } else if (cur->db != inv.db || cur->coll != coll) {
            // A cursor of another namespace is put back unharmed and reported as not found, so the
            // reply does not reveal that it exists.
            inv.server.cursors.checkin(*id, std::move(cur));
            notFound.push_back(*id);
        } else {
            killed.push_back(*id);
        }
    }
    auto appendIds = [&](const char* name, const std::vector<std::int64_t>& ids) {
        bson_t a;
        // The length -1 makes libbson measure the name itself, so name must end in a zero byte.
        bson_append_array_begin(reply, name, -1, &a);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            char buf[16];
            const char* key;
            // BSON array keys are decimal indexes. The function points key either at buf or at a
            // string of its own, so key is what must be used. 16 bytes are enough, as a uint32 has
            // at most 10 digits.
            const auto klen = bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
            bson_append_int64(&a, key, static_cast<int>(klen), ids[i]);
        }
        bson_append_array_end(reply, &a);
    };
    appendIds("cursorsKilled", killed);
    appendIds("cursorsNotFound", notFound);
    // Sent even though nothing fills them, so that the reply has all four lists.
    appendIds("cursorsAlive", {});
    appendIds("cursorsUnknown", {});
    return Error::none();
}

namespace {

// Uses the smaller type when it fits: 2147483647 goes out as int32 and 2147483648 as int64. Meant
// for counts, as the lower bound is not tested.
void appendCount(bson_t* out, std::string_view key, std::int64_t n) {
    if (n <= INT32_MAX)
        bson_append_int32(out, key.data(), static_cast<int>(key.size()), static_cast<std::int32_t>(n));
    else
        bson_append_int64(out, key.data(), static_cast<int>(key.size()), n);
}

// Counts under the shared lock; a missing collection counts 0.
Error countIn(Invocation& inv, std::string_view coll, DocView query, std::int64_t skip, std::int64_t limit,
              std::int64_t& n, MatchWalk* place = nullptr) {
    Filter filter;
    // Compiled before the lock, which keeps that work out of the locked part and makes a bad
    // filter an error even when the collection is missing.
    if (Error e = Filter::compile(query, filter); !e.ok()) return e;
    std::shared_lock lock{inv.server.catalog.mutex()};
    ReadYield yield{lock};
    const auto c = inv.server.catalog.find(inv.db, coll);
    // A limit of 0 means no limit, which is what callers pass when none was given. If place is
    // set, it receives the walk, from which explain reads the plan.
    n = c ? countMatching(*c, filter, skip, limit, &yield, place) : 0;
    return Error::none();
}

// A count command's arguments, checked.
struct CountArgs {
    std::string_view coll;
    // Starts as the empty document, so a count without a query counts everything.
    DocView query = emptyDoc();
    std::int64_t skip = 0;
    std::int64_t limit = 0;
};

// Unlike find, which refuses a negative limit, count accepts one and uses its size.
Error readCount(const Invocation& inv, CountArgs& a) {
    if (Error e = targetCollection(inv, a.coll); !e.ok()) return e;
    bool present = false;
    if (Error e = readDocument(inv, "query", a.query, present); !e.ok()) return e;
    if (Error e = readInteger(inv, "skip", a.skip, present); !e.ok()) return e;
    if (a.skip < 0) return makeError(ErrorCode::BadValue, "skip value is negative in count query");
    if (Error e = readInteger(inv, "limit", a.limit, present); !e.ok()) return e;
    // A limit of -5 becomes 5. INT64_MIN has no positive counterpart and negating it would
    // overflow, so it becomes INT64_MAX.
    if (a.limit < 0) a.limit = a.limit == INT64_MIN ? INT64_MAX : -a.limit;
    return checkCollation(inv);
}

// Serves only to choose the error: a stage listed here but not supported gets NotImplemented,
// while a misspelled name gets UnrecognizedPipelineStage. Adding a name does not make the stage
// work.
bool isKnownStage(std::string_view s) {
    static constexpr std::string_view known[] = {
        "$addFields", "$bucket",  "$bucketAuto", "$changeStream", "$collStats", "$count",  "$currentOp",
        "$densify",   "$documents", "$facet",    "$fill",         "$geoNear",   "$graphLookup", "$group",
        "$indexStats", "$limit",  "$listLocalSessions", "$listSessions", "$lookup", "$match", "$merge",
        "$out",       "$planCacheStats", "$project", "$redact",   "$replaceRoot", "$replaceWith", "$sample",
        "$search",    "$searchMeta", "$set",     "$setWindowFields", "$skip",   "$sort",   "$sortByCount",
        "$unionWith", "$unset",   "$unwind",    "$listSearchIndexes"};
    return std::find(std::begin(known), std::end(known), s) != std::end(known);
}

// Shared by every check that meets a valid but unsupported shape, so that clients get one message
// stating what is accepted.
Error unsupportedPipeline() {
    return makeError(ErrorCode::NotImplemented,
                     "docstore supports aggregate only for counting: [{$match: ...}, {$skip: n}, {$limit: n}, "
                     "{$group: {_id: <constant>, <field>: {$sum: 1}}}]");
}

// {_id: <constant>, <out>: {$sum: 1}}: the count group drivers send.
Error parseCountGroup(const bson_value_t& group, bson_value_t& idValue, std::string& outField) {
    if (group.value_type != BSON_TYPE_DOCUMENT)
        return makeError(ErrorCode::FailedToParse, "a group's fields must be specified in an object");
    bson_iter_t it;
    iterInit(&it, viewOf(group));
    bool haveId = false, haveOut = false;
    while (bson_iter_next(&it)) {
        const std::string_view k = iterKey(&it);
        const bson_value_t v = *bson_iter_value(&it);
        if (k == "_id") {
            // Documents and arrays may hold expressions, and a string starting with $ is a field
            // path, so none of them is taken as constant. Null, 1, "" and "a" pass; "$a" does not.
            const bool expression = v.value_type == BSON_TYPE_DOCUMENT || v.value_type == BSON_TYPE_ARRAY ||
                                    (v.value_type == BSON_TYPE_UTF8 && v.value.v_utf8.len > 0 &&
                                     v.value.v_utf8.str[0] == '$');
            if (expression) return unsupportedPipeline();
            // Copies the struct only. A string in it still points into the pipeline, so the
            // request must live until the value has been written to the reply.
            idValue = v;
            haveId = true;
            continue;
        }
        // Allows one output field, so {_id: null, n: {$sum: 1}, m: {$sum: 1}} is refused at m.
        if (haveOut || v.value_type != BSON_TYPE_DOCUMENT) return unsupportedPipeline();
        bson_iter_t acc;
        iterInit(&acc, viewOf(v));
        if (!bson_iter_next(&acc) || iterKey(&acc) != "$sum") return unsupportedPipeline();
        const auto one = integralValue(&acc);
        bson_iter_t more = acc;
        // A copy of the iterator looks for a second operator beside $sum. The sum must be exactly
        // 1: {$sum: 2} or {$sum: "$x"} would not be a plain count.
        if (!one || *one != 1 || bson_iter_next(&more)) return unsupportedPipeline();
        outField = std::string{k};
        haveOut = true;
    }
    // Tested after the loop because _id may stand anywhere in the group. An empty group fails
    // here, and {_id: null} fails at the next check.
    if (!haveId)
        return makeError(ErrorCode::FailedToParse, "a $group stage must include an _id");
    if (!haveOut) return unsupportedPipeline();
    return Error::none();
}

}  // namespace

// Writes n even when it is 0, unlike the aggregate form, which then has no row at all.
Error cmdCount(Invocation& inv, bson_t* reply) {
    CountArgs a;
    if (Error e = readCount(inv, a); !e.ok()) return e;
    std::int64_t n = 0;
    if (Error e = countIn(inv, a.coll, a.query, a.skip, a.limit, n); !e.ok()) return e;
    appendCount(reply, "n", n);
    return Error::none();
}

// Reads the pipeline into a filter, a skip, a limit and a group, and hands the first three to
// countIn. No documents pass from stage to stage.
Error cmdAggregate(Invocation& inv, bson_t* reply) {
    bson_iter_t it;
    iterInit(&it, inv.body);
    bson_iter_next(&it);
    // A collection aggregate names its collection in the first field; a database-level one has a
    // number there.
    if (!BSON_ITER_HOLDS_UTF8(&it))
        return makeError(ErrorCode::NotImplemented, "docstore does not support database-level aggregate");
    std::string_view coll;
    if (Error e = targetCollection(inv, coll); !e.ok()) return e;
    if (findField(inv, "explain", it) && isTruthy(&it))
        return makeError(ErrorCode::NotImplemented, "docstore does not support explain");
    DocView cursorOpts;
    bool present = false;
    if (Error e = readDocument(inv, "cursor", cursorOpts, present); !e.ok()) return e;
    // The option must be present, even as {}, but its contents are not used, since the result is
    // at most one row.
    if (!present)
        return makeError(ErrorCode::FailedToParse,
                         "The 'cursor' option is required, except for aggregate with the explain argument");
    if (Error e = checkCollation(inv); !e.ok()) return e;
    if (!findField(inv, "pipeline", it))
        return makeError(ErrorCode::IDLFailedToParse, "BSON field 'aggregate.pipeline' is missing but a required field");
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return wrongType(inv, "pipeline", bson_iter_type(&it), "type 'array'");
    const bson_value_t pipeline = *bson_iter_value(&it);

    // Stages in this order, each at most once: $match, $skip, $limit, then $group.
    DocView match = emptyDoc();
    std::int64_t skip = 0, limit = 0;
    bson_value_t groupId = nullValue();
    std::string outField;
    int reached = 0;  // 1 match, 2 skip, 3 limit, 4 group
    bson_iter_t stage;
    iterInit(&stage, viewOf(pipeline));
    while (bson_iter_next(&stage)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&stage))
            return makeError(ErrorCode::TypeMismatch, "Each element of the 'pipeline' array must be an object");
        const bson_value_t sv = *bson_iter_value(&stage);
        bson_iter_t s;
        iterInit(&s, viewOf(sv));
        bson_iter_t extra;
        // The copy extra steps ahead while s stays on the first field. The test fails an empty
        // stage, and one such as {$match: {}, $skip: 1}.
        if (!bson_iter_next(&s) || (extra = s, bson_iter_next(&extra)))
            return makeError(static_cast<ErrorCode>(40323), "A pipeline stage object must contain exactly one field.");
        const std::string_view name = iterKey(&s);
        const bson_value_t arg = *bson_iter_value(&s);
        // Asked before the stage is handled, so an unknown name is reported as such and not as an
        // unsupported pipeline.
        if (!isKnownStage(name))
            return makeError(ErrorCode::UnrecognizedPipelineStage, "Unrecognized pipeline stage name: '" + std::string{name} + "'");
        int order = 0;
        if (name == "$match") {
            if (arg.value_type != BSON_TYPE_DOCUMENT)
                return makeError(static_cast<ErrorCode>(15959), "the match filter must be an expression in an object");
            match = viewOf(arg);
            order = 1;
        } else if (name == "$skip" || name == "$limit") {
            const auto v = integralValue(&s);
            // $skip may be 0, but $limit may not: countIn would take a limit of 0 as none and
            // count everything.
            if (!v || *v < 0 || (name == "$limit" && *v == 0))
                return makeError(ErrorCode::BadValue, std::string{name} + " must be a positive number");
            (name == "$skip" ? skip : limit) = *v;
            order = name == "$skip" ? 2 : 3;
        } else if (name == "$group") {
            if (Error e = parseCountGroup(arg, groupId, outField); !e.ok()) return e;
            order = 4;
        } else {
            return unsupportedPipeline();
        }
        // Catches repeats and wrong order at once: a second $match has 1 <= 1, and $skip after
        // $limit has 2 <= 3. Order matters because skip is applied before limit: with 20 matches,
        // skip 3 then limit 10 counts 10, while the reverse would count 7.
        if (order <= reached) return unsupportedPipeline();
        reached = order;
    }
    // The pipeline must end in the count group. As 4 is the highest order, nothing can have
    // followed it; an empty pipeline leaves reached at 0 and is refused.
    if (reached != 4) return unsupportedPipeline();

    std::int64_t n = 0;
    if (Error e = countIn(inv, coll, match, skip, limit, n); !e.ok()) return e;
    CursorReply r;
    beginCursorReply(reply, "firstBatch", r);
    // Grouping no documents gives no groups, so a count of 0 is sent as an empty batch and not as
    // a row with 0.
    if (n > 0) {
        bson_t row;
        bson_append_document_begin(&r.batch, "0", 1, &row);
        bson_append_value(&row, "_id", 3, &groupId);
        appendCount(&row, outField, n);
        bson_append_document_end(&r.batch, &row);
    }
    // The id is 0 because the whole result is in the first batch and no cursor is kept.
    endCursorReply(reply, r, 0, std::string{inv.db} + "." + std::string{coll});
    return Error::none();
}

namespace {

// What a finished query cost, as explain reports it.
struct Explained {
    bool collectionFound = false;
    bool backward = false;
    std::int64_t returned = 0;
    // Not owned: it points into the cursor or a local of cmdExplain, which must live until
    // appendExplain returns. Null stands for no walk at all.
    const MatchWalk* walk = nullptr;
    // Empty means that no index was used; appendExplain picks the collection scan by it.
    std::string indexName;
    OwnedDoc keyPattern;
};

// Writes one of three plans: EOF without a collection, FETCH over IXSCAN when an index is named,
// and COLLSCAN otherwise. Children are ended from the inside out, as libbson requires.
void appendExplain(bson_t* reply, const Invocation& inv, std::string_view coll, std::string_view verbosity,
                   const Explained& x, std::chrono::steady_clock::duration took) {
    bson_append_utf8(reply, "explainVersion", -1, "1", 1);
    bson_t planner, plan;
    bson_append_document_begin(reply, "queryPlanner", -1, &planner);
    const std::string ns = std::string{inv.db} + "." + std::string{coll};
    bson_append_utf8(&planner, "namespace", -1, ns.data(), static_cast<int>(ns.size()));
    bson_append_bool(&planner, "indexFilterSet", -1, false);
    bson_append_document_begin(&planner, "winningPlan", -1, &plan);
    if (!x.collectionFound) {
        bson_append_utf8(&plan, "stage", -1, "EOF", 3);
    } else if (!x.indexName.empty()) {
        bson_append_utf8(&plan, "stage", -1, "FETCH", 5);
        bson_t input, key;
        bson_append_document_begin(&plan, "inputStage", -1, &input);
        bson_append_utf8(&input, "stage", -1, "IXSCAN", 6);
        initStatic(&key, x.keyPattern.view());
        bson_append_document(&input, "keyPattern", -1, &key);
        bson_append_utf8(&input, "indexName", -1, x.indexName.data(), static_cast<int>(x.indexName.size()));
        bson_append_document_end(&plan, &input);
    } else {
        bson_append_utf8(&plan, "stage", -1, "COLLSCAN", 8);
        bson_append_utf8(&plan, "direction", -1, x.backward ? "backward" : "forward", -1);
    }
    bson_append_document_end(&planner, &plan);
    bson_t rejected;
    bson_append_array_begin(&planner, "rejectedPlans", -1, &rejected);
    bson_append_array_end(&planner, &rejected);
    bson_append_document_end(reply, &planner);
    // The query has already run by now; this level just leaves out its figures. The other two
    // levels give the same output.
    if (verbosity == "queryPlanner") return;
    bson_t stats;
    bson_append_document_begin(reply, "executionStats", -1, &stats);
    bson_append_bool(&stats, "executionSuccess", -1, true);
    bson_append_int64(&stats, "nReturned", -1, x.returned);
    bson_append_int64(&stats, "executionTimeMillis", -1,
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    const auto examined = static_cast<std::int64_t>(x.walk ? x.walk->examined : 0);
    // One counter serves both totals. With 40 examined, an index walk reports 40 keys and 40
    // documents, and a collection scan 0 keys and 40 documents.
    bson_append_int64(&stats, "totalKeysExamined", -1, x.indexName.empty() ? 0 : examined);
    bson_append_int64(&stats, "totalDocsExamined", -1, examined);
    bson_append_document_end(reply, &stats);
}

// The plan of the walk's last pass, by name.
void notePlan(const Collection& c, const MatchWalk& walk, Explained& x) {
    for (const auto& index : c.indexes()) {
        // Compares addresses without following walk.index. If it is null or matches no current
        // index, x keeps its empty name and the plan reads as a collection scan.
        if (index.get() != walk.index) continue;
        x.indexName = index->definition().name;
        x.keyPattern = OwnedDoc::copyOf(index->definition().keyPattern.view());
    }
}

}  // namespace

// explain of find or count: the query runs to its end and reports its plan
// and the documents it read.
Error cmdExplain(Invocation& inv, bson_t* reply) {
    DocView inner;
    bool present = false;
    if (Error e = readDocument(inv, "explain", inner, present); !e.ok()) return e;
    // Used when the client names no verbosity, so a plain explain includes the execution figures.
    std::string_view verbosity = "allPlansExecution";
    if (Error e = readString(inv, "verbosity", verbosity, present); !e.ok()) return e;
    if (verbosity != "queryPlanner" && verbosity != "executionStats" && verbosity != "allPlansExecution")
        return makeError(ErrorCode::BadValue, "verbosity string must be one of {'queryPlanner', 'executionStats', "
                                              "'allPlansExecution'}");
    bson_iter_t it;
    if (!iterInit(&it, inner) || !bson_iter_next(&it))
        return makeError(ErrorCode::FailedToParse, "explain needs a command to explain");
    const std::string_view name = iterKey(&it);
    // The inner document becomes the body of a request of its own, so the field checks and readers
    // work on it as if it had been sent directly. The database comes from the outer request.
    Invocation sub{inv.server, name, inv.db, inner, nullptr, inv.connectionId};
    if (Error e = checkCommandFields(sub); !e.ok()) return e;
    // Started before the arguments are read, so the reported time also covers parsing and any wait
    // for the lock.
    const auto started = std::chrono::steady_clock::now();
    Explained x;
    std::string_view coll;
    if (name == "find") {
        FindArgs a;
        if (Error e = readFind(sub, a); !e.ok()) return e;
        coll = a.coll;
        PreparedQuery prepared;
        // Returned at once, where cmdFind holds it back, so a bad sort or projection is an error
        // here even without a collection.
        if (Error e = prepareQuery(a.q, prepared); !e.ok()) return e;
        std::shared_lock lock{inv.server.catalog.mutex()};
        ReadYield yield{lock};
        const auto c = inv.server.catalog.find(inv.db, a.coll);
        std::unique_ptr<Cursor> cur;
        if (c) {
            if (Error e = checkHint(sub, *c); !e.ok()) return e;
            if (Error e = openQuery(c, a.q, prepared, cur, &yield); !e.ok()) return e;
            // Runs the query to its end whatever batchSize or singleBatch say. Each round uses a
            // fresh batch that is counted and thrown away, so at most one is held in memory.
            for (bool done = false; !done;) {
                bson_t batch = BSON_INITIALIZER;
                done = fillBatch(*cur, 0, &batch, &yield);
                // Each document is one key of the batch array, so rounds of 100 and 31 documents
                // add up to 131.
                x.returned += bson_count_keys(&batch);
                bson_destroy(&batch);
            }
            // Read after the walk, not when c was found, so a collection dropped meanwhile is
            // reported as EOF.
            x.collectionFound = !c->dropped;
            x.backward = cur->direction < 0;
            // Points into cur, which is declared outside this block and so still exists when
            // appendExplain reads it.
            x.walk = &cur->walk;
            notePlan(*c, cur->walk, x);
        }
        appendExplain(reply, inv, coll, verbosity, x, std::chrono::steady_clock::now() - started);
        return Error::none();
    }
    if (name == "count") {
        CountArgs a;
        if (Error e = readCount(sub, a); !e.ok()) return e;
        MatchWalk walk;
        std::int64_t n = 0;
        if (Error e = countIn(sub, a.coll, a.query, a.skip, a.limit, n, &walk); !e.ok()) return e;
        // Taken only after countIn has returned, because countIn locks the same mutex itself and
        // one thread should not hold it twice.
        std::shared_lock lock{inv.server.catalog.mutex()};
        // Looked up anew, since the collection may have gone between the two locks. The plan then
        // reads EOF, while n keeps the count already made.
        if (const auto c = inv.server.catalog.find(inv.db, a.coll)) {
            x.collectionFound = true;
            notePlan(*c, walk, x);
        }
        x.returned = n;
        x.walk = &walk;
        appendExplain(reply, inv, a.coll, verbosity, x, std::chrono::steady_clock::now() - started);
        return Error::none();
    }
    return makeError(ErrorCode::NotImplemented, "docstore explains only find and count, not " + std::string{name});
}

}  // namespace docstore
