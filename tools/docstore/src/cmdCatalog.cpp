// Commands on collections, indexes and databases themselves.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bsonValidate.hpp"
#include "commands.hpp"
#include "queryRunner.hpp"
#include "valueOrder.hpp"

namespace docstore {
namespace {

// Handles the commands that create, drop and list collections, indexes and databases. The changing
// handlers hold the catalog lock exclusively from their lookup to their last change and set
// inv.wrote once the catalog has really changed; the listing handlers hold it shared and copy what
// they need before letting go. Collection and index listings then go through replyWithDocuments,
// which fills a first batch and leaves the rest in a server cursor, while the database listing is
// written straight into the reply. Index requests are first turned into definitions by
// parseIndexRequest, so a malformed entry is refused before the lock is taken or a collection is
// created.
const std::uint8_t kEmptyDoc[5] = {5, 0, 0, 0, 0};
// The view points at static storage, so it stays valid for as long as a caller keeps it.
constexpr DocView emptyDoc() { return DocView{kEmptyDoc, 5}; }

// Both lengths are passed explicitly, so neither view has to end in a zero byte.
void appendUtf8(bson_t* b, std::string_view key, std::string_view value) {
    bson_append_utf8(b, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

// The listIndexes entry of one index.
BsonPtr indexEntry(const IndexDefinition& definition) {
    // Shared by listIndexes and by the conflict messages of createIndexes, so both describe an
    // index in the same form.
    BsonPtr d = newBson();
    bson_append_int32(d.get(), "v", 1, 2);
    bson_t key;
    // `key` only borrows the bytes of the definition; the append below copies them into `d`, so
    // the returned document does not depend on the definition living on.
    initStatic(&key, definition.keyPattern.view());
    bson_append_document(d.get(), "key", 3, &key);
    appendUtf8(d.get(), "name", definition.name);
    // The flag is left out for _id_ although parseIndexRequest marks that index unique.
    if (definition.unique && definition.name != "_id_") bson_append_bool(d.get(), "unique", 6, true);
    return d;
}

// Replies with a cursor over `docs`, keeping one when they do not fit the first batch.
Error replyWithDocuments(Invocation& inv, bson_t* reply, std::string_view ns, std::vector<OwnedDoc> docs) {
    // Stays 0 when the command has no cursor document or the document has no batchSize.
    std::int64_t batchSize = 0;
    DocView opts;
    bool present = false;
    if (Error e = readDocument(inv, "cursor", opts, present); !e.ok()) return e;
    if (present) {
        bson_iter_t it;
        if (iterInit(&it, opts) && findKey(&it, "batchSize")) {
            const auto v = integralValue(&it);
            // Refuses values that integralValue cannot turn into an integer as well as negative
            // ones, which the cast to size_t below would turn into huge counts.
            if (!v || *v < 0) return makeError(ErrorCode::BadValue, "cursor.batchSize must be a non-negative number");
            batchSize = *v;
        }
    }
    // Built on the heap from the start because the server's cursor table takes it over if
    // documents remain; otherwise it is freed when this function returns.
    auto cur = std::make_unique<Cursor>();
    cur->isDocumentList = true;
    cur->docs = std::move(docs);
    cur->ns = std::string{ns};
    cur->db = std::string{inv.db};
    // Splits at the first dot, so a collection name may hold dots itself: "shop.a.b" gives "a.b",
    // and "shop.$cmd.listCollections" gives "$cmd.listCollections". Both callers build `ns` with a
    // dot after the database name.
    const auto dot = ns.find('.');
    cur->coll = std::string{ns.substr(dot + 1)};
    CursorReply r;
    beginCursorReply(reply, "firstBatch", r);
    // With a cursor document and a batch size of 0, a non-empty list skips fillBatch: the client
    // gets an empty first batch and a cursor to fetch from. An empty list still goes through
    // fillBatch, and so does a command without a cursor document, which passes 0 as the size.
    const bool exhausted =
        present && batchSize == 0 && !cur->docs.empty() ? false : fillBatch(*cur, static_cast<std::size_t>(batchSize), &r.batch);
    std::int64_t id = 0;
    // Comes after the batch is filled, since the move gives the cursor away. An id left at 0 tells
    // the client that there is nothing more to fetch.
    if (!exhausted) id = inv.server.cursors.add(std::move(cur));
    endCursorReply(reply, r, id, ns);
    return Error::none();
}

// Refusing an option outright keeps a client from believing that a setting is in force which the
// store would ignore.
Error notImplementedOption(std::string_view command, std::string_view option) {
    return makeError(ErrorCode::NotImplemented,
                     "docstore does not support the " + std::string{command} + " option '" + std::string{option} + "'");
}

// Index types that are real but not offered here. parseIndexRequest answers NotImplemented for
// these and CannotCreateIndex for a name that nobody knows, so a client can tell a gap in support
// from a typing mistake.
bool isKnownIndexPlugin(std::string_view s) {
    return s == "text" || s == "2d" || s == "2dsphere" || s == "geoHaystack" || s == "columnstore";
}

// Checks one createIndexes entry and turns it into a definition.
Error parseIndexRequest(DocView entry, IndexDefinition& out) {
    // Starts from a blank definition, so nothing left in `out` by the caller leaks into this
    // index.
    out = IndexDefinition{};
    bson_iter_t it;
    iterInit(&it, entry);
    // Fields may come in any order, so whether a key was given and which name applies is settled
    // after the loop.
    bool haveKey = false;
    std::string generated;
    while (bson_iter_next(&it)) {
        const std::string_view k = iterKey(&it);
        if (k == "key") {
            if (!BSON_ITER_HOLDS_DOCUMENT(&it))
                return makeError(ErrorCode::TypeMismatch, "The field 'key' must be an object");
            // A shallow copy: its pointers still lead into memory owned by the request, so it must
            // not be destroyed here.
            const bson_value_t v = *bson_iter_value(&it);
            // Runs before the field names are used, as they end up in the generated index name.
            if (Error e = checkUtf8(viewOf(v)); !e.ok()) return e;
            bson_iter_t f;
            iterInit(&f, viewOf(v));
            while (bson_iter_next(&f)) {
                const std::string_view field = iterKey(&f);
                if (field.empty()) return makeError(ErrorCode::CannotCreateIndex, "Index keys cannot be an empty field");
                // Looks for a '$' at the start of any dotted part, so "$a" and "a.$b" are refused
                // while "a$b" passes. Within the refused names, one containing "$**", such as
                // "a.$**", is reported as an unsupported wildcard index rather than as an illegal
                // name.
                if (field[0] == '$' || field.find(".$") != std::string_view::npos)
                    return field.find("$**") != std::string_view::npos
                               ? makeError(ErrorCode::NotImplemented, "docstore does not support wildcard indexes")
                               : makeError(ErrorCode::CannotCreateIndex,
                                           "Index key contains an illegal field name: field name starts with '$'.");
                const FieldPath path = makeFieldPath(field);
                if (hasEmptyPart(path))
                    return makeError(ErrorCode::CannotCreateIndex, "Index keys cannot contain an empty field.");
                const bson_type_t t = bson_iter_type(&f);
                std::string dir;
                if (isNumber(t)) {
                    const bson_value_t n = *bson_iter_value(&f);
                    const long double d = numericValue(n);
                    // `d != d` holds only for NaN, which has no sign and so gives no direction,
                    // just like 0.
                    if (d == 0 || d != d)
                        return makeError(ErrorCode::CannotCreateIndex, "Values in the index key pattern can't be 0.");
                    // Whole numbers are written as plain integers, which gives names such as
                    // "a_1"; other numbers fall back to their JSON text.
                    const auto iv = integralValue(&f);
                    dir = iv ? std::to_string(*iv) : valueToJson(n);
                } else if (t == BSON_TYPE_UTF8) {
                    const std::string_view plugin = bson_iter_utf8(&f, nullptr);
                    // The one string accepted in place of a direction; {a: "hashed"} gets the
                    // generated name "a_hashed".
                    if (plugin == "hashed") {
                        dir = "hashed";
                    } else if (isKnownIndexPlugin(plugin)) {
                        return makeError(ErrorCode::NotImplemented,
                                         "docstore does not support " + std::string{plugin} + " indexes");
                    } else {
                        return makeError(ErrorCode::CannotCreateIndex, "Unknown index plugin '" + std::string{plugin} + "'");
                    }
                } else {
                    return makeError(ErrorCode::CannotCreateIndex,
                                     "Values in v:2 index key pattern cannot be of type " + std::string{typeName(t)} +
                                         ". Only numbers > 0, numbers < 0, and strings are allowed.");
                }
                // Builds the default name field by field: {a: 1, b: -1} gives "a_1" first, then
                // "a_1_b_-1". It is used only if the entry has no name of its own.
                if (!generated.empty()) generated += "_";
                generated += std::string{field} + "_" + dir;
                // Keeps the order of the key pattern, so fields[i] belongs to the i-th entry of
                // keyPattern.
                out.fields.push_back(path);
            }
            if (out.fields.empty()) return makeError(ErrorCode::CannotCreateIndex, "Index keys cannot be empty.");
            if (out.fields.size() > kMaxIndexFields)
                return makeError(ErrorCode::CannotCreateIndex, "too many fields in index key");
            // The definition needs its own copy because it is moved into the catalog and outlives
            // the request that `entry` views.
            out.keyPattern = OwnedDoc::copyOf(viewOf(v));
            haveKey = true;
        } else if (k == "name") {
            if (!BSON_ITER_HOLDS_UTF8(&it)) return makeError(ErrorCode::TypeMismatch, "The field 'name' must be a string");
            out.name = bson_iter_utf8(&it, nullptr);
            if (Error e = checkNameUtf8("index", out.name); !e.ok()) return e;
            // "*" is reserved because dropIndexes reads it as a request to drop the secondary
            // indexes. Refusing an explicit empty name also means that an empty out.name after the
            // loop can only stand for a missing one.
            if (out.name.empty() || out.name == "*")
                return makeError(ErrorCode::CannotCreateIndex, "Bad index name: '" + out.name + "'");
        } else if (k == "unique") {
            out.unique = isTruthy(&it);
        } else if (k == "background" || k == "v" || k == "ns" || k == "dropDups" || k == "storageEngine") {
            // Accepted and without effect here.
        } else if (k == "sparse" || k == "hidden") {
            // A false value asks for what the store does anyway, so it is let through; only a true
            // one is refused.
            if (isTruthy(&it)) return notImplementedOption("createIndexes", k);
        } else if (k == "partialFilterExpression" || k == "expireAfterSeconds" || k == "collation" || k == "weights" ||
                   k == "default_language" || k == "language_override" || k == "textIndexVersion" ||
                   k == "2dsphereIndexVersion" || k == "bits" || k == "min" || k == "max" || k == "bucketSize" ||
                   k == "wildcardProjection" || k == "prepareUnique" || k == "clustered") {
            // Unlike sparse and hidden, these are refused for being present, whatever their value.
            return notImplementedOption("createIndexes", k);
        } else {
            return makeError(ErrorCode::InvalidIndexSpecificationOption,
                             "The field '" + std::string{k} + "' is not valid for an index definition. Definition: " +
                                 toJson(entry));
        }
    }
    if (!haveKey) return makeError(ErrorCode::FailedToParse, "The 'key' field is a required property of an index definition");
    if (out.name.empty()) out.name = generated;
    // An index on _id alone, in either direction, or one named _id_ is unique whatever the request
    // said. cmdCreateIndexes compares this flag with that of existing indexes, so leaving it as
    // sent could turn a repeated request into an options conflict.
    if (out.name == "_id_" || (out.fields.size() == 1 && out.fields[0].dotted == "_id")) out.unique = true;
    return Error::none();
}

}  // namespace

// Options are checked before the lock is taken, so a refused command neither waits for other
// writers nor blocks them.
Error cmdCreate(Invocation& inv, bson_t*) {
    std::string_view coll;
    if (Error e = writableCollection(inv, coll); !e.ok()) return e;
    bson_iter_t it;
    for (std::string_view opt : {"capped", "autoIndexId"}) {
        // {capped: false} is accepted as the default behaviour, and autoIndexId is accepted with
        // any value and has no effect.
        if (findField(inv, opt, it) && isTruthy(&it) && opt == "capped") return notImplementedOption("create", opt);
    }
    for (std::string_view opt : {"validator", "viewOn", "pipeline", "timeseries", "clusteredIndex", "expireAfterSeconds",
                                 "encryptedFields", "changeStreamPreAndPostImages"}) {
        // Finding the option is enough to refuse it; its value is not looked at.
        if (findField(inv, opt, it)) return notImplementedOption("create", opt);
    }
    DocView collation;
    bool present = false;
    if (Error e = readDocument(inv, "collation", collation, present); !e.ok()) return e;
    // An empty BSON document is five bytes long, a four-byte length and a closing zero, so
    // `collation: {}` passes and a collation with any field in it is refused.
    if (present && collation.len > 5) return notImplementedOption("create", "collation");
    std::unique_lock lock{inv.server.catalog.mutex()};
    std::shared_ptr<Collection> c;
    // An existing collection is an error here (NamespaceExists), whereas cmdCreateIndexes uses
    // obtain, which accepts one.
    if (Error e = inv.server.catalog.createCollection(inv.db, coll, c); !e.ok()) return e;
    inv.wrote = true;
    return Error::none();
}

Error cmdDrop(Invocation& inv, bson_t* reply) {
    std::string_view coll;
    if (Error e = targetCollection(inv, coll); !e.ok()) return e;
    // The exclusive lock covers lookup, count and drop together, so no other command can change
    // the collection between them.
    std::unique_lock lock{inv.server.catalog.mutex()};
    // This shared pointer keeps the collection object alive after the catalog lets go of it, which
    // is why c->ns() can still be read for the reply.
    const auto c = inv.server.catalog.find(inv.db, coll);
    if (!c) return makeError(ErrorCode::NamespaceNotFound, "ns not found");
    // Counted before the drop because the reply reports how many indexes there were.
    const auto indexes = static_cast<std::int32_t>(c->indexes().size());
    if (Error e = inv.server.catalog.dropCollection(inv.db, coll); !e.ok()) return e;
    inv.wrote = true;
    bson_append_int32(reply, "nIndexesWas", 11, indexes);
    appendUtf8(reply, "ns", c->ns());
    return Error::none();
}

Error cmdDropDatabase(Invocation& inv, bson_t*) {
    std::unique_lock lock{inv.server.catalog.mutex()};
    // There is no lookup first as in cmdDrop; whatever dropDatabase answers for a name that does
    // not exist is passed on.
    if (Error e = inv.server.catalog.dropDatabase(inv.db); !e.ok()) return e;
    inv.wrote = true;
    return Error::none();
}

namespace {

// The "filter" and "nameOnly" that listCollections and listDatabases share.
struct ListingOptions {
    Filter filter;
    bool nameOnly = false;
};

// Both listings read their options through here before taking the lock, so a filter that does not
// compile is refused without touching the catalog.
Error readListingOptions(Invocation& inv, ListingOptions& out) {
    // Starts as an empty document rather than an empty view, so that there is well-formed BSON to
    // compile when the command has no filter.
    DocView filterDoc = emptyDoc();
    bool present = false;
    if (Error e = readDocument(inv, "filter", filterDoc, present); !e.ok()) return e;
    if (Error e = readBool(inv, "nameOnly", out.nameOnly); !e.ok()) return e;
    return Filter::compile(filterDoc, out.filter);
}

}  // namespace

Error cmdListCollections(Invocation& inv, bson_t* reply) {
    ListingOptions options;
    if (Error e = readListingOptions(inv, options); !e.ok()) return e;
    const Filter& filter = options.filter;
    const bool nameOnly = options.nameOnly;
    std::vector<OwnedDoc> entries;
    {
        // The lock lasts only for this block. Each entry is copied into `entries`, so building the
        // reply and storing a cursor need no access to the collections.
        std::shared_lock lock{inv.server.catalog.mutex()};
        for (const auto& c : inv.server.catalog.collections(inv.db)) {
            BsonPtr d = newBson();
            appendUtf8(d.get(), "name", c->name());
            appendUtf8(d.get(), "type", "collection");
            if (!nameOnly) {
                // This `options` is the empty sub-document of the entry and hides the
                // ListingOptions of the same name within the block.
                bson_t options, info, idIndex, key;
                bson_append_document_begin(d.get(), "options", 7, &options);
                bson_append_document_end(d.get(), &options);
                bson_append_document_begin(d.get(), "info", 4, &info);
                bson_append_bool(&info, "readOnly", 8, false);
                bson_append_binary(&info, "uuid", 4, BSON_SUBTYPE_UUID, c->uuid().data(), 16);
                bson_append_document_end(d.get(), &info);
                bson_append_document_begin(d.get(), "idIndex", 7, &idIndex);
                bson_append_int32(&idIndex, "v", 1, 2);
                // Sub-documents must be closed from the inside out: `key` before `idIndex`, and
                // `idIndex` before `d` is appended to or read again.
                bson_append_document_begin(&idIndex, "key", 3, &key);
                bson_append_int32(&key, "_id", 3, 1);
                bson_append_document_end(&idIndex, &key);
                appendUtf8(&idIndex, "name", "_id_");
                bson_append_document_end(d.get(), &idIndex);
            }
            // The filter sees the entry exactly as it would be sent, so under nameOnly it has just
            // "name" and "type" to match on, and a condition on "info" or "idIndex" finds no such
            // field.
            if (filter.matches(viewOf(d.get()))) entries.push_back(OwnedDoc::copyOf(d.get()));
        }
    }
    return replyWithDocuments(inv, reply, std::string{inv.db} + ".$cmd.listCollections", std::move(entries));
}

Error cmdListDatabases(Invocation& inv, bson_t* reply) {
    ListingOptions options;
    if (Error e = readListingOptions(inv, options); !e.ok()) return e;
    const Filter& filter = options.filter;
    const bool nameOnly = options.nameOnly;
    std::int64_t total = 0;
    bson_t dbs;
    // While this array is open, `reply` itself must not be appended to; the totals therefore wait
    // until after the matching end call.
    bson_append_array_begin(reply, "databases", 9, &dbs);
    {
        std::shared_lock lock{inv.server.catalog.mutex()};
        std::uint32_t index = 0;
        for (const std::string& name : inv.server.catalog.databaseNames()) {
            std::int64_t size = 0;
            // Sums the data bytes of the collections; this is the figure reported as sizeOnDisk.
            for (const auto& c : inv.server.catalog.collections(name)) size += static_cast<std::int64_t>(c->dataBytes());
            BsonPtr d = newBson();
            appendUtf8(d.get(), "name", name);
            if (!nameOnly) {
                bson_append_int64(d.get(), "sizeOnDisk", 10, size);
                bson_append_bool(d.get(), "empty", 5, false);
            }
            // Tested on the finished entry, so under nameOnly a filter on sizeOnDisk has no field
            // to look at. A database that is filtered out adds nothing to the total and uses up no
            // array index.
            if (!filter.matches(viewOf(d.get()))) continue;
            total += size;
            char buf[16];
            const char* key;
            // BSON arrays are documents keyed "0", "1", "2" and so on. Raising the index only for
            // entries that are kept leaves no gaps: if the second of three databases is filtered
            // out, the others get "0" and "1".
            const auto klen = bson_uint32_to_string(index++, &key, buf, sizeof buf);
            bson_append_document(&dbs, key, static_cast<int>(klen), d.get());
        }
    }
    bson_append_array_end(reply, &dbs);
    if (!nameOnly) {
        bson_append_int64(reply, "totalSize", 9, total);
        // Integer division rounds down: 5000000 bytes are reported as 4.
        bson_append_int64(reply, "totalSizeMb", 11, total / (1024 * 1024));
    }
    return Error::none();
}

Error cmdCreateIndexes(Invocation& inv, bson_t* reply) {
    std::string_view coll;
    if (Error e = writableCollection(inv, coll); !e.ok()) return e;
    std::vector<DocView> entries;
    if (Error e = documentList(inv, "indexes", entries); !e.ok()) return e;
    if (entries.empty()) return makeError(ErrorCode::BadValue, "Must specify at least one index.");
    std::vector<IndexDefinition> wanted;
    // Every entry is parsed before the lock is taken, so one bad entry refuses the whole command
    // with nothing created.
    for (DocView entry : entries) {
        IndexDefinition definition;
        if (Error e = parseIndexRequest(entry, definition); !e.ok()) return e;
        wanted.push_back(std::move(definition));
    }

    Catalog& catalog = inv.server.catalog;
    std::unique_lock lock{catalog.mutex()};
    std::shared_ptr<Collection> c;
    bool created = false;
    // Creates the collection if it is missing. That counts as a write of its own, so inv.wrote is
    // set even if no index gets built afterwards.
    if (Error e = catalog.obtain(inv.db, coll, c, created); !e.ok()) return e;
    if (created) inv.wrote = true;
    const auto before = static_cast<std::int32_t>(c->indexes().size());
    std::vector<std::string> built;
    // Takes back the indexes this call has built, so that a failure does not leave half of the
    // request in place. It does not remove a collection that obtain created, and it ignores drop
    // errors so that the caller still returns the error that caused the undo.
    auto undo = [&] {
        for (const std::string& name : built) (void)catalog.dropIndex(*c, name).ok();
    };
    for (IndexDefinition& definition : wanted) {
        bool exists = false;
        // Looks at the live list, which includes indexes built earlier in this same call. If a
        // request holds the same definition twice, the first is built and the second is found to
        // exist.
        for (const auto& index : c->indexes()) {
            const IndexDefinition& have = index->definition();
            const bool sameKey = compareDocuments(have.keyPattern.view(), definition.keyPattern.view()) == 0;
            const bool sameName = have.name == definition.name;
            // Same key, name and uniqueness make the request a repeat, which is skipped without an
            // error so that clients can send it again.
            if (sameKey && sameName && have.unique == definition.unique) {
                exists = true;
                break;
            }
            // An index that shares neither key nor name cannot clash; sharing just one of them, or
            // both with a different unique flag, is a conflict.
            if (!sameKey && !sameName) continue;
            const BsonPtr requested = indexEntry(definition);
            const BsonPtr existing = indexEntry(have);
            const std::string both = "Requested index: " + toJson(viewOf(requested.get())) +
                                     ", existing index: " + toJson(viewOf(existing.get()));
            undo();
            if (sameKey && sameName)
                return makeError(ErrorCode::IndexOptionsConflict,
                                 "An equivalent index already exists with the same name but different options. " + both);
            if (sameKey)
                return makeError(ErrorCode::IndexOptionsConflict, "Index already exists with a different name: " + have.name);
            return makeError(ErrorCode::IndexKeySpecsConflict,
                             "An existing index has the same name as the requested index. When index names are not "
                             "specified, they are auto generated and can cause conflicts. Please refer to our "
                             "documentation. " + both);
        }
        if (exists) continue;
        // Checked after the search for an existing index, so repeating a request still succeeds on
        // a collection that is already at the limit.
        if (c->indexes().size() >= kMaxIndexes) {
            undo();
            return makeError(ErrorCode::CannotCreateIndex, "add index fails, too many indexes for " + c->ns());
        }
        // Copied because the definition is moved into createIndex on the next line, and undo needs
        // the name later.
        const std::string name = definition.name;
        if (Error e = catalog.createIndex(*c, std::move(definition)); !e.ok()) {
            undo();
            return e;
        }
        // Recorded only after success, so undo never drops an index that was there before this
        // call.
        built.push_back(name);
        inv.wrote = true;
    }
    const auto after = static_cast<std::int32_t>(c->indexes().size());
    bson_append_int32(reply, "numIndexesBefore", 16, before);
    bson_append_int32(reply, "numIndexesAfter", 15, after);
    bson_append_bool(reply, "createdCollectionAutomatically", 30, created);
    // The count can only grow on this path, so equal numbers mean that every request matched an
    // existing index.
    if (before == after) appendUtf8(reply, "note", "all indexes already exist");
    return Error::none();
}

Error cmdListIndexes(Invocation& inv, bson_t* reply) {
    std::string_view coll;
    if (Error e = targetCollection(inv, coll); !e.ok()) return e;
    std::vector<OwnedDoc> entries;
    const std::string ns = std::string{inv.db} + "." + std::string{coll};
    {
        // The entries are copied while the lock is held; the cursor then serves this snapshot, and
        // later index changes do not show up in it.
        std::shared_lock lock{inv.server.catalog.mutex()};
        const auto c = inv.server.catalog.find(inv.db, coll);
        if (!c) return makeError(ErrorCode::NamespaceNotFound, "ns does not exist: " + ns);
        for (const auto& index : c->indexes()) entries.push_back(OwnedDoc::copyOf(indexEntry(index->definition()).get()));
    }
    return replyWithDocuments(inv, reply, ns, std::move(entries));
}

Error cmdDropIndexes(Invocation& inv, bson_t* reply) {
    std::string_view coll;
    if (Error e = targetCollection(inv, coll); !e.ok()) return e;
    bson_iter_t it;
    // The iterator points into the command, not into the catalog, so it can be positioned before
    // the lock is taken and read afterwards.
    if (!findField(inv, "index", it))
        return makeError(ErrorCode::IDLFailedToParse,
                         "BSON field '" + std::string{inv.name} + ".index' is missing but a required field");
    Catalog& catalog = inv.server.catalog;
    std::unique_lock lock{catalog.mutex()};
    const auto c = catalog.find(inv.db, coll);
    if (!c) return makeError(ErrorCode::NamespaceNotFound, "ns not found " + std::string{inv.db} + "." + std::string{coll});
    const auto was = static_cast<std::int32_t>(c->indexes().size());

    // All three forms of the argument are reduced to a list of owned names. They have to be copies
    // because dropping an index changes the list they are read from.
    std::vector<std::string> names;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        const std::string name = bson_iter_utf8(&it, nullptr);
        if (name == "*") {
            // Starts at 1 to spare the index in slot 0, which relies on _id_ being there; if it
            // were elsewhere, the check below would refuse the whole command.
            for (std::size_t i = 1; i < c->indexes().size(); ++i) names.push_back(c->indexes()[i]->definition().name);
        } else {
            names.push_back(name);
        }
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t el;
        bson_iter_recurse(&it, &el);
        while (bson_iter_next(&el)) {
            if (!BSON_ITER_HOLDS_UTF8(&el)) return wrongType(inv, "index", bson_iter_type(&el), "type 'string'");
            names.emplace_back(bson_iter_utf8(&el, nullptr));
        }
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        const bson_value_t key = *bson_iter_value(&it);
        const HashIndex* match = nullptr;
        // Finds the index by its key pattern. createIndexes refuses a second index with an equal
        // key, so at most one match is expected.
        for (const auto& index : c->indexes())
            if (compareDocuments(index->definition().keyPattern.view(), viewOf(key)) == 0) match = index.get();
        if (!match) return makeError(ErrorCode::IndexNotFound, "can't find index with key: " + toJson(viewOf(key)));
        names.push_back(match->definition().name);
    } else {
        return wrongType(inv, "index", bson_iter_type(&it), "types '[string, object, array]'");
    }
    // All names are checked before the first drop, so a list with an unknown name or _id_ in it is
    // refused with every index still in place.
    for (const std::string& name : names) {
        if (name == "_id_") return makeError(ErrorCode::InvalidOptions, "cannot drop _id index");
        if (!c->findIndex(name)) return makeError(ErrorCode::IndexNotFound, "index not found with name [" + name + "]");
    }
    for (const std::string& name : names) {
        if (Error e = catalog.dropIndex(*c, name); !e.ok()) return e;
        // Set inside the loop so that, if a later drop fails, the earlier ones are still marked as
        // a write.
        inv.wrote = true;
    }
    // The number of indexes before the drops, including the _id index.
    bson_append_int32(reply, "nIndexesWas", 11, was);
    return Error::none();
}

}  // namespace docstore
