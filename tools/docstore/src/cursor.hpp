// cursor: server-side cursors for getMore, kept per server under random
// 63-bit ids. A cursor in use by a getMore is checked out, so two requests
// never touch one cursor at once. Idle cursors expire after ten minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bsonDoc.hpp"
#include "collection.hpp"
#include "filter.hpp"
#include "projection.hpp"

namespace docstore {

// Where a walk over a collection stands between two batches of a cursor,
// and what it cost. An index walk made at one version of the collection
// goes on from where it stopped while the version holds, so a query's
// index lookups are made once, not once per batch.
struct MatchWalk {
    std::uint64_t version = 0;
    std::optional<IdRunWalk> runs;
    std::optional<std::uint32_t> held;  // taken from `runs` but not handed out
    std::uint64_t examined = 0;         // documents read so far
    const HashIndex* index = nullptr;   // the index of the last plan; null for a scan
};

struct Cursor {
    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
        if (collection) collection->unpin();
    }

    std::string db;
    std::string coll;  // what getMore must name
    std::string ns;    // "db.coll" as replies show it

    // A query over a collection. `filter` and `projection` view the owned copies.
    std::shared_ptr<Collection> collection;  // pinned while the cursor lives
    OwnedDoc filterDoc;
    OwnedDoc projectionDoc;
    Filter filter;
    Projection projection;
    bool showRecordId = false;  // each document gets its $recordId, last
    // Natural order (or its reverse): each batch resumes after the last id
    // handed out, through whichever index covers the filter at that time.
    int direction = 1;
    std::optional<std::uint32_t> lastId;
    MatchWalk walk;
    // Sorted by fields: the matching ids, sorted when the query opened.
    bool sorted = false;
    std::vector<std::uint32_t> ids;
    std::size_t listPos = 0;
    std::int64_t skipLeft = 0;
    std::int64_t limitLeft = 0;  // documents still allowed; meaningful when `limited`
    bool limited = false;

    // A finished list of documents (listCollections, listIndexes, aggregate).
    std::vector<OwnedDoc> docs;
    std::size_t docPos = 0;
    bool isDocumentList = false;

    std::chrono::steady_clock::time_point lastUse = std::chrono::steady_clock::now();
    bool noTimeout = false;
};

class CursorRegistry {
public:
    // Keeps `c` and returns its new id (positive, never 0).
    std::int64_t add(std::unique_ptr<Cursor> c);
    // Takes the cursor out for use; nullptr when unknown or in use.
    std::unique_ptr<Cursor> checkout(std::int64_t id);
    void checkin(std::int64_t id, std::unique_ptr<Cursor> c);
    // Removes the cursor; false when unknown.
    bool kill(std::int64_t id);

private:
    void sweepLocked();

    std::mutex m_;
    std::unordered_map<std::int64_t, std::unique_ptr<Cursor>> cursors_;
    std::chrono::steady_clock::time_point lastSweep_ = std::chrono::steady_clock::now();
};

}  // namespace docstore
