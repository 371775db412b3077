// queryRunner: plans a query over one collection and produces its batches.
// Equalities covered by an index are answered from the index (results still
// in natural order); a reverse natural scan walks from the end, so a small
// limit touches only the last documents. REQUIRES the catalog lock (shared
// is enough) around every call that reads documents. Given a ReadYield, a
// read lets waiting writers through between documents and resumes after
// the last id it saw.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "bsonDoc.hpp"
#include "collection.hpp"
#include "cursor.hpp"
#include "error.hpp"
#include "sortOrder.hpp"
#include "storeLock.hpp"

namespace docstore {

struct QueryRequest {
    DocView filter;
    DocView projection;  // empty data for none
    DocView sort;        // empty data for none
    std::int64_t skip = 0;
    std::int64_t limit = 0;  // 0: no limit
};

// A query cursor over `c` (pinned until the cursor goes). Errors are those of
// the filter, projection and sort.
Error openQuery(const std::shared_ptr<Collection>& c, const QueryRequest& req, std::unique_ptr<Cursor>& out,
                ReadYield* yield = nullptr);

// A query's cursor with its filter, projection and sort compiled, made
// without the lock so that a large filter's compiling holds no writer.
struct PreparedQuery {
    std::unique_ptr<Cursor> cursor;
    SortOrder sort;  // views into the request's sort
};
Error prepareQuery(const QueryRequest& req, PreparedQuery& out);
// openQuery from a prepared query, which it takes over.
Error openQuery(const std::shared_ptr<Collection>& c, const QueryRequest& req, PreparedQuery& prepared,
                std::unique_ptr<Cursor>& out, ReadYield* yield = nullptr);

// Appends the next documents of `cur` to the open array `batch`, at most
// `maxDocs` of them (0: no count limit) and about 16 MiB, at least one when
// any is left. Returns true when the cursor has nothing more to give.
bool fillBatch(Cursor& cur, std::size_t maxDocs, bson_t* batch, ReadYield* yield = nullptr);

// Calls fn(id) for every document of `c` matching `filter`, in natural order
// (`direction` 1) or its reverse (-1), starting just past `after`; through
// the best index when one covers the filter, else by scanning. `fn` returns
// false to stop. Returns true when the walk reached the end (or the
// collection was dropped while it yielded). With `yield`, REQUIRES `c` pinned.
template <class Fn>
bool walkMatches(const Collection& c, const Filter& filter, int direction, std::optional<std::uint32_t> after, Fn&& fn,
                 ReadYield* yield = nullptr);

// The first document of `c` (natural order) matching `filter`.
std::optional<std::uint32_t> firstMatch(const Collection& c, const Filter& filter);
// Every document of `c` matching `filter`, in natural order.
std::vector<std::uint32_t> allMatches(const Collection& c, const Filter& filter, ReadYield* yield = nullptr);

// The number of documents of `c` matching `filter`, after `skip`, at most `limit` (0: all).
std::int64_t countMatching(const Collection& c, const Filter& filter, std::int64_t skip, std::int64_t limit,
                           ReadYield* yield = nullptr);

template <class Fn>
bool walkMatches(const Collection& c, const Filter& filter, int direction, std::optional<std::uint32_t> after, Fn&& fn,
                 ReadYield* yield) {
    const bool all = filter.matchesEverything();
    bool yielded = false;
    // Every document looked at is counted once the walk ends, however it ends.
    struct Tally {
        const Collection& c;
        std::uint64_t n = 0;
        ~Tally() { c.examined.fetch_add(n, std::memory_order_relaxed); }
    } tally{c};
    // False to end this pass: `fn` stopped the walk, or the lock was given up
    // and the walk must go on from a fresh plan after `after`.
    auto consider = [&](std::uint32_t id) {
        ++tally.n;
        if (c.live(id) && (all || filter.matches(c.doc(id))) && !fn(id)) return false;
        after = id;
        if (yield && yield->yieldIfWanted()) {
            yielded = true;
            return false;
        }
        return true;
    };
    for (;;) {
        if (c.dropped) return true;
        yielded = false;
        IndexPlan plan;
        if (!all && c.planIndex(filter, plan)) {
            IdRunWalk walk{plan.candidateRuns(), direction, after};
            bool done = true;
            while (const auto id = walk.next())
                if (!consider(*id)) {
                    done = false;
                    break;
                }
            if (done) return true;
        } else if (direction > 0) {
            const std::uint32_t from = after ? *after + 1 : 0;
            bool done = true;
            for (std::uint32_t id = std::max(from, c.liveBegin()); id < c.liveEnd(); ++id)
                if (!consider(id)) {
                    done = false;
                    break;
                }
            if (done) return true;
        } else {
            const std::uint32_t from = after ? *after : c.slotCount();
            bool done = true;
            for (std::uint32_t id = std::min(from, c.liveEnd()); id-- > c.liveBegin();)
                if (!consider(id)) {
                    done = false;
                    break;
                }
            if (done) return true;
        }
        if (!yielded) return false;
    }
}

}  // namespace docstore
