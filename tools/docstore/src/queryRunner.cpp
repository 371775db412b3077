#include "queryRunner.hpp"

#include <algorithm>
#include <numeric>

#include "sortSpec.hpp"

namespace docstore {
namespace {

constexpr std::size_t kMaxBatchBytes = 16u * 1024 * 1024;

// The next candidate id from the cursor's source, advancing past it.
std::optional<std::uint32_t> nextCandidate(Cursor& cur) {
    if (cur.source == Cursor::Source::List) {
        if (cur.listPos >= cur.ids.size()) return std::nullopt;
        return cur.ids[cur.listPos++];
    }
    if (cur.direction > 0) {
        if (cur.scanPos >= cur.collection->slotCount()) return std::nullopt;
        return cur.scanPos++;
    }
    if (cur.scanPos == 0) return std::nullopt;
    return --cur.scanPos;
}

bool sourceAtEnd(const Cursor& cur) {
    if (cur.pending) return false;
    if (cur.source == Cursor::Source::List) return cur.listPos >= cur.ids.size();
    return cur.direction > 0 ? cur.scanPos >= cur.collection->slotCount() : cur.scanPos == 0;
}

std::optional<std::uint32_t> nextMatch(Cursor& cur) {
    if (cur.pending) {
        const auto id = *cur.pending;
        cur.pending.reset();
        if (cur.collection->live(id)) return id;
    }
    const Collection& c = *cur.collection;
    const bool all = cur.filter.matchesEverything();
    while (auto id = nextCandidate(cur)) {
        if (!c.live(*id)) continue;
        if (!all && !cur.filter.matches(c.doc(*id))) continue;
        if (cur.skipLeft > 0) {
            --cur.skipLeft;
            continue;
        }
        return id;
    }
    return std::nullopt;
}

void appendDoc(bson_t* batch, std::uint32_t index, DocView doc, const Projection* projection) {
    char buf[16];
    const char* key;
    const auto klen = static_cast<int>(bson_uint32_to_string(index, &key, buf, sizeof buf));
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

std::vector<std::uint32_t> allMatches(const Collection& c, const Filter& filter) {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> candidates;
    const bool indexed = c.indexCandidates(filter, candidates);
    auto consider = [&](std::uint32_t id) {
        if (c.live(id) && filter.matches(c.doc(id))) ids.push_back(id);
    };
    if (indexed) {
        for (std::uint32_t id : candidates) consider(id);
    } else {
        for (std::uint32_t id = 0; id < c.slotCount(); ++id) consider(id);
    }
    return ids;
}

std::optional<std::uint32_t> firstMatch(const Collection& c, const Filter& filter) {
    std::vector<std::uint32_t> candidates;
    if (c.indexCandidates(filter, candidates)) {
        for (std::uint32_t id : candidates)
            if (c.live(id) && filter.matches(c.doc(id))) return id;
        return std::nullopt;
    }
    for (std::uint32_t id = 0; id < c.slotCount(); ++id)
        if (c.live(id) && filter.matches(c.doc(id))) return id;
    return std::nullopt;
}

namespace {

// Orders `ids` by the sort keys; ties keep natural order. Only the first
// `keep` positions need to be right (0: all).
void sortIds(const Collection& c, const SortSpec& sort, std::vector<std::uint32_t>& ids, std::size_t keep) {
    const std::size_t width = sort.keyCount();
    std::vector<bson_value_t> keys;
    keys.reserve(ids.size() * width);
    for (std::uint32_t id : ids) sort.appendKey(c.doc(id), keys);
    std::vector<std::uint32_t> order(ids.size());
    std::iota(order.begin(), order.end(), 0u);
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        const int r = sort.compareKeys(&keys[a * width], &keys[b * width]);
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

Error openQuery(const std::shared_ptr<Collection>& c, const QueryRequest& req, std::unique_ptr<Cursor>& out) {
    auto cur = std::make_unique<Cursor>();
    cur->filterDoc = OwnedDoc::copyOf(req.filter);
    if (!cur->filterDoc) return makeError(ErrorCode::InternalError, "out of memory");
    if (Error e = Filter::compile(cur->filterDoc.view(), cur->filter); !e.ok()) return e;
    if (req.projection.data) {
        cur->projectionDoc = OwnedDoc::copyOf(req.projection);
        if (!cur->projectionDoc) return makeError(ErrorCode::InternalError, "out of memory");
        if (Error e = Projection::compile(cur->projectionDoc.view(), cur->projection); !e.ok()) return e;
    }
    SortSpec sort;
    if (req.sort.data) {
        if (Error e = SortSpec::parse(req.sort, sort); !e.ok()) return e;
    }
    cur->skipLeft = req.skip;
    cur->limited = req.limit > 0;
    cur->limitLeft = req.limit;
    cur->collection = c;
    c->pin();
    cur->db = c->db();
    cur->coll = c->name();
    cur->ns = c->ns();

    if (sort.byFields()) {
        cur->ids = allMatches(*c, cur->filter);
        const bool small = cur->limited && req.skip <= INT32_MAX && req.limit <= INT32_MAX;
        const std::size_t keep = small ? static_cast<std::size_t>(req.skip + req.limit) : 0;
        sortIds(*c, sort, cur->ids, keep);
        cur->source = Cursor::Source::List;
    } else {
        cur->direction = sort.naturalDirection();
        if (c->indexCandidates(cur->filter, cur->ids)) {
            cur->source = Cursor::Source::List;
            if (cur->direction < 0) std::reverse(cur->ids.begin(), cur->ids.end());
        } else {
            cur->source = Cursor::Source::Scan;
            cur->scanPos = cur->direction > 0 ? 0 : c->slotCount();
        }
    }
    out = std::move(cur);
    return Error::none();
}

bool fillBatch(Cursor& cur, std::size_t maxDocs, bson_t* batch) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    if (cur.isDocumentList) {
        while ((maxDocs == 0 || count < maxDocs) && cur.docPos < cur.docs.size()) {
            const DocView d = cur.docs[cur.docPos].view();
            if (count > 0 && bytes + d.len > kMaxBatchBytes) return false;
            appendDoc(batch, static_cast<std::uint32_t>(count++), d, nullptr);
            bytes += d.len;
            ++cur.docPos;
        }
        return cur.docPos >= cur.docs.size();
    }
    while (maxDocs == 0 || count < maxDocs) {
        if (cur.limited && cur.limitLeft <= 0) return true;
        const auto id = nextMatch(cur);
        if (!id) return true;
        const DocView d = cur.collection->doc(*id);
        if (count > 0 && bytes + d.len > kMaxBatchBytes) {
            cur.pending = id;
            return false;
        }
        appendDoc(batch, static_cast<std::uint32_t>(count++), d, &cur.projection);
        bytes += d.len;
        --cur.limitLeft;
    }
    return (cur.limited && cur.limitLeft <= 0) || sourceAtEnd(cur);
}

std::int64_t countMatching(const Collection& c, const Filter& filter, std::int64_t skip, std::int64_t limit) {
    std::int64_t n = 0;
    if (filter.matchesEverything()) {
        n = static_cast<std::int64_t>(c.count());
    } else {
        std::vector<std::uint32_t> candidates;
        auto consider = [&](std::uint32_t id) {
            if (c.live(id) && filter.matches(c.doc(id))) ++n;
        };
        if (c.indexCandidates(filter, candidates)) {
            for (std::uint32_t id : candidates) consider(id);
        } else {
            for (std::uint32_t id = 0; id < c.slotCount(); ++id) consider(id);
        }
    }
    n = std::max<std::int64_t>(0, n - std::max<std::int64_t>(0, skip));
    if (limit > 0) n = std::min(n, limit);
    return n;
}

}  // namespace docstore
