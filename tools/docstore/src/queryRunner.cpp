/*
 * Compiles a request into a cursor, decides how its results are ordered, and hands them out in
 * batches. A sort by fields fixes the list of ids when the query opens, either by walking ordered
 * keys or by collecting the matches and sorting them; otherwise the cursor holds only a direction
 * and the last id given out, and each batch goes on from there. Writers may run between batches or
 * while a read yields, so listed ids are checked again before use. Preparing comes before opening,
 * and opening before filling.
 */
#include "queryRunner.hpp"

#include <algorithm>
#include <numeric>

#include "sortOrder.hpp"

namespace docstore {
namespace {

constexpr std::size_t kMaxBatchBytes = 16u * 1024 * 1024;

void appendDoc(bson_t* batch, std::uint32_t index, DocView doc, const Projection* projection) {
    char buf[16];
    const char* key;
    const auto klen = static_cast<int>(bson_uint32_to_string(index, &key, buf, sizeof buf));
    // With nothing to project, the stored document is embedded as it is instead of being rebuilt
    // field by field.
    if (!projection || projection->isIdentity()) {
        bson_t d;
        initStatic(&d, doc);
        bson_append_document(batch, key, klen, &d);
        return;
    }
    bson_t child;
    bson_append_document_begin(batch, key, klen, &child);
    projection->apply(doc, &child);
    bson_append_document_end(batch, &child);
}

}  // namespace

std::vector<std::uint32_t> allMatches(const Collection& c, const Filter& filter, ReadYield* yield) {
    std::vector<std::uint32_t> ids;
    walkMatches(
        c, filter, 1, std::nullopt,
        [&](std::uint32_t id) {
            ids.push_back(id);
            return true;
        },
        yield);
    if (yield) {
        // Writers may have come between: keep the ids that still match.
        std::erase_if(ids, [&](std::uint32_t id) { return !c.live(id) || !filter.matches(c.doc(id)); });
    }
    return ids;
}

std::optional<std::uint32_t> firstMatch(const Collection& c, const Filter& filter) {
    std::optional<std::uint32_t> found;
    // Returning false ends the walk at the first hit.
    walkMatches(c, filter, 1, std::nullopt, [&](std::uint32_t id) {
        found = id;
        return false;
    });
    return found;
}

namespace {

// Orders `ids` by the sort keys; ties keep natural order. Only the first
// `keep` positions need to be right (0: all).
void sortIds(const Collection& c, const SortOrder& sort, std::vector<std::uint32_t>& ids, std::size_t keep) {
    const std::size_t width = sort.keyCount();
    // One flat array, `width` values for each id: with two sort keys, those of ids[3] are at
    // keys[6] and keys[7].
    std::vector<bson_value_t> keys;
    keys.reserve(ids.size() * width);
    for (std::uint32_t id : ids) sort.appendKey(c.doc(id), keys);
    std::vector<std::uint32_t> order(ids.size());
    std::iota(order.begin(), order.end(), 0u);
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        const int r = sort.compareKeys(&keys[a * width], &keys[b * width]);
        // Neither sort below is stable, so equal keys are settled by position in `ids`, which the
        // caller passes in natural order.
        return r != 0 ? r < 0 : a < b;
    };
    if (keep > 0 && keep < order.size()) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), less);
        order.resize(keep);
    } else {
        std::sort(order.begin(), order.end(), less);
    }
    std::vector<std::uint32_t> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t i : order) sorted.push_back(ids[i]);
    ids = std::move(sorted);
}

}  // namespace

Error prepareQuery(const QueryRequest& req, PreparedQuery& out) {
    auto cur = std::make_unique<Cursor>();
    // The cursor outlives the request, so the filter is compiled from a copy that the cursor owns.
    cur->filterDoc = OwnedDoc::copyOf(req.filter);
    if (!cur->filterDoc) return makeError(ErrorCode::InternalError, "out of memory");
    if (Error e = Filter::compile(cur->filterDoc.view(), cur->filter); !e.ok()) return e;
    if (req.projection.data) {
        cur->projectionDoc = OwnedDoc::copyOf(req.projection);
        if (!cur->projectionDoc) return makeError(ErrorCode::InternalError, "out of memory");
        if (Error e = Projection::compile(cur->projectionDoc.view(), cur->projection); !e.ok()) return e;
    }
    if (req.sort.data) {
        // Unlike the filter, the sort is parsed from the request itself, so the request must stay
        // alive until the query is opened.
        if (Error e = SortOrder::parse(req.sort, out.sort); !e.ok()) return e;
    }
    out.cursor = std::move(cur);
    return Error::none();
}

Error openQuery(const std::shared_ptr<Collection>& c, const QueryRequest& req, std::unique_ptr<Cursor>& out,
                ReadYield* yield) {
    PreparedQuery prepared;
    if (Error e = prepareQuery(req, prepared); !e.ok()) return e;
    return openQuery(c, req, prepared, out, yield);
}

Error openQuery(const std::shared_ptr<Collection>& c, const QueryRequest& req, PreparedQuery& prepared,
                std::unique_ptr<Cursor>& out, ReadYield* yield) {
    // Leaves `prepared` without a cursor, so it can be opened only once.
    std::unique_ptr<Cursor> cur = std::move(prepared.cursor);
    const SortOrder& sort = prepared.sort;
    cur->skipLeft = req.skip;
    cur->limited = req.limit > 0;
    cur->limitLeft = req.limit;
    cur->collection = c;
    // Pinned before the first walk, because the walk may yield and the cursor keeps ids from one
    // batch to the next.
    c->pin();
    cur->db = c->db();
    cur->coll = c->name();
    cur->ns = c->ns();

    const std::optional<OrderedPlan> ordered = sort.byFields() ? orderedPlan(req.filter, req.sort) : std::nullopt;
    const OrderedKeys* keys = ordered ? c->orderedOn(ordered->field) : nullptr;
    if (keys) {
        // In the index's order from the first value in range: no sort, and
        // with a limit no more documents than it needs.
        const bool small = cur->limited && req.skip <= INT32_MAX && req.limit <= INT32_MAX;
        // Skipped documents must be found too: skip 10 and limit 5 keep 15. The INT32_MAX bounds
        // keep the sum from overflowing; beyond them 0 keeps every match, which costs more but
        // gives the same results.
        const std::size_t keep = small ? static_cast<std::size_t>(req.skip + req.limit) : 0;
        std::uint64_t examined = 0;
        keys->walk(ordered->bounds, ordered->direction, [&](std::uint32_t id) {
            ++examined;
            // The walk is narrowed by the bounds of one field at most, so the whole filter still
            // decides.
            if (!cur->filter.matches(c->doc(id))) return true;
            cur->ids.push_back(id);
            return keep == 0 || cur->ids.size() < keep;
        });
        c->examined.fetch_add(examined, std::memory_order_relaxed);
        cur->sorted = true;
    } else if (sort.byFields()) {
        cur->ids = allMatches(*c, cur->filter, yield);
        const bool small = cur->limited && req.skip <= INT32_MAX && req.limit <= INT32_MAX;
        const std::size_t keep = small ? static_cast<std::size_t>(req.skip + req.limit) : 0;
        sortIds(*c, sort, cur->ids, keep);
        cur->sorted = true;
    } else {
        // Nothing is read yet; fillBatch walks the collection as batches are asked for.
        cur->direction = sort.naturalDirection();
    }
    out = std::move(cur);
    return Error::none();
}

bool fillBatch(Cursor& cur, std::size_t maxDocs, bson_t* batch, ReadYield* yield) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Adds `d` unless the batch is full; false when it did not.
    auto add = [&](DocView d, const Projection* projection) {
        // The first document goes in whatever its size, or the cursor could never get past it.
        // After 10 MiB, one of 7 MiB waits for the next batch. Sizes are those before projection.
        if ((maxDocs != 0 && count >= maxDocs) || (count > 0 && bytes + d.len > kMaxBatchBytes)) return false;
        appendDoc(batch, static_cast<std::uint32_t>(count++), d, projection);
        bytes += d.len;
        return true;
    };
    if (cur.isDocumentList) {
        while (cur.docPos < cur.docs.size() && add(cur.docs[cur.docPos].view(), nullptr)) ++cur.docPos;
        return cur.docPos >= cur.docs.size();
    }
    if (cur.limited && cur.limitLeft <= 0) return true;
    const Collection& c = *cur.collection;
    if (cur.sorted) {
        for (; cur.listPos < cur.ids.size(); ++cur.listPos) {
            // Yield first, then check: whatever was read before a yield may be gone or changed
            // after it.
            if (yield) yield->yieldIfWanted();
            if (c.dropped) return true;
            const std::uint32_t id = cur.ids[cur.listPos];
            // Ids that no longer match use up neither skip nor limit.
            if (!c.live(id) || !cur.filter.matches(c.doc(id))) continue;
            if (cur.skipLeft > 0) {
                --cur.skipLeft;
                continue;
            }
            // Leaves listPos on the refused document, which then opens the next batch.
            if (!add(c.doc(id), &cur.projection)) return false;
            if (cur.limited && --cur.limitLeft <= 0) return true;
        }
        return true;
    }
    // The walk returns false both for a full batch and for a limit reached; this flag tells them
    // apart.
    bool limitReached = false;
    const bool end = walkMatches(
        c, cur.filter, cur.direction, cur.lastId,
        [&](std::uint32_t id) {
            if (cur.skipLeft > 0) {
                --cur.skipLeft;
                // Recorded for skipped documents too, or the next batch would meet them again with
                // skipLeft already lowered.
                cur.lastId = id;
                return true;
            }
            // A full batch shows only when one more match is refused, so a batch that takes
            // exactly the last matches already reports the end.
            if (!add(c.doc(id), &cur.projection)) return false;
            cur.lastId = id;
            if (cur.limited && --cur.limitLeft <= 0) {
                limitReached = true;
                return false;
            }
            return true;
        },
        yield);
    return end || limitReached;
}

std::int64_t countMatching(const Collection& c, const Filter& filter, std::int64_t skip, std::int64_t limit,
                           ReadYield* yield) {
    skip = std::max<std::int64_t>(0, skip);
    std::int64_t n = 0;
    if (filter.matchesEverything()) {
        n = static_cast<std::int64_t>(c.count());
    } else {
        // Counting can stop once skip and limit are both covered: with skip 10 and limit 5, at 15.
        // If the sum would overflow, all matches are counted.
        const std::int64_t enough = limit > 0 && skip <= INT64_MAX - limit ? skip + limit : INT64_MAX;
        c.pin();  // ids stay put while the count yields
        walkMatches(c, filter, 1, std::nullopt, [&](std::uint32_t) { return ++n < enough; }, yield);
        c.unpin();
    }
    // Skipping more than there is gives 0: 3 matches with skip 10 would otherwise be -7.
    n = std::max<std::int64_t>(0, n - skip);
    // Still needed where the count did not stop early, as when the filter matches everything.
    if (limit > 0) n = std::min(n, limit);
    return n;
}

}  // namespace docstore
