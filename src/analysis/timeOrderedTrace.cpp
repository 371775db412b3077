#include "analysis/timeOrderedTrace.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/runAtOnce.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

namespace {

constexpr std::uint32_t kUnordered = std::numeric_limits<std::uint32_t>::max();

// One stored edge document as a trace met it.
struct TraceEdge {
    TreeEdge edge;
    std::uint32_t near = 0;  // the value whose edges it was read with: downstream its from, upstream its to
    std::uint32_t far = 0;   // the value a walk goes on from
    // Its height as seen from the address outward: downstream the height,
    // upstream its complement (~h), so that along every walk counted outward
    // from the address the keys never decrease.
    std::int64_t key = 0;
    // Its place among the documents of its near value in the read that found
    // it; those come in natural order.
    std::uint32_t docIndex = 0;
    std::uint32_t ordered = kUnordered;  // its place in the read that ordered its step's edges
    std::uint32_t origin = 0;    // for a copy: the index of the edge it copies
    std::int32_t k = 0;          // the length of the shortest walk it ends; 0 while none is known
};

std::int64_t outwardKey(std::int64_t height, TreeDirection direction) {
    return direction == TreeDirection::Downstream ? height : ~height;
}

using Jobs = std::vector<std::function<void()>>;
// The edges of a set of values (text numbers of the trace's texts), appended
// to `into` with docIndex set, the documents of each value in natural order;
// `beside` are run at the same time as the read.
using ReadEdges = std::function<void(const std::vector<std::uint32_t>& values, std::vector<TraceEdge>& into,
                                     Jobs beside)>;
// Jobs to run beside the read of the edges of `values`, on threads of their
// own; they must not touch the trace's texts.
using AlongsideReads = std::function<Jobs(const std::vector<std::uint32_t>& values)>;
// Told, before a step reads, of the values whose edges the step may list.
using StepStart = std::function<void(std::size_t level, const std::vector<std::uint32_t>& contributors)>;

// The search behind every time-ordered trace, one step (level) at a time.
//
// For each value it keeps the lowest key at which a walk from the address
// of at most the steps done so far arrives there (fewer steps and a lower key
// dominate, so the lowest key over the steps so far is the whole frontier
// the next step needs). An edge from a value can go on a walk at step k+1
// when some arrival with at most k steps has a key no higher than the
// edge's. Edges of a value are kept ordered by key, so when a later step
// arrives at a lower key (the value is widened), the newly usable edges are
// the run just below those already listed: each edge is listed once, at its
// k, and each value is read once.
class TimeOrderedSearch {
public:
    TimeOrderedSearch(TreeTexts& texts, ReadEdges read, AlongsideReads alongside = {}, StepStart stepStart = {})
        : texts_(texts), read_(std::move(read)), alongside_(std::move(alongside)), stepStart_(std::move(stepStart)) {}

    // The walks start at `start`, which every edge of its own leaves at step 1.
    void start(std::uint32_t value) {
        Value& v = valueOf(value);
        v.reached = true;
        v.lowest = std::numeric_limits<std::int64_t>::min();
        v.widenFrom = v.lowest;
        pending_.push_back(value);
    }

    // Runs the next step: lists the edges whose k is that step. False when
    // there is nothing left to list.
    bool step() {
        if (pending_.empty()) return false;
        const auto level = static_cast<std::int32_t>(levels_.size() + 1);
        std::vector<std::uint32_t> unread;
        std::vector<std::uint32_t> contributors;  // unread, or with edges this step lists
        for (std::uint32_t value : pending_) {
            Value& v = valueOf(value);
            if (!v.read) unread.push_back(value);
            if (!v.read || firstUsable(v) < v.usable) contributors.push_back(value);
        }
        if (stepStart_) stepStart_(levels_.size(), contributors);
        readValues(unread);

        std::vector<std::uint32_t>& listed = levels_.emplace_back();
        for (std::uint32_t value : pending_) {
            Value& v = valueOf(value);
            const std::size_t from = firstUsable(v);
            for (std::size_t i = from; i < v.usable; ++i) {
                edges_[v.byKey[i]].k = level;
                listed.push_back(v.byKey[i]);
            }
            v.usable = from;
        }

        // The arrivals of this step: the lowest key per far end.
        ++stamp_;
        std::vector<std::uint32_t> arrived;
        for (std::uint32_t e : listed) {
            const TraceEdge& edge = edges_[e];
            Value& far = valueOf(edge.far);
            if (far.stamp != stamp_) {
                far.stamp = stamp_;
                far.arrival = edge.key;
                arrived.push_back(edge.far);
            } else {
                far.arrival = std::min(far.arrival, edge.key);
            }
        }
        pending_.clear();
        for (std::uint32_t value : arrived) {
            Value& v = valueOf(value);
            if (v.reached && v.arrival >= v.lowest) continue;
            v.reached = true;
            v.lowest = v.widenFrom = v.arrival;
            pending_.push_back(value);
        }
        return true;
    }

    std::vector<TraceEdge>& edges() { return edges_; }
    // The edges of each step, step 1 first, in the order the search listed them.
    std::vector<std::vector<std::uint32_t>>& levels() { return levels_; }

    // The edges of `value` in the order of the read that found them.
    const std::vector<std::uint32_t>& inRead(std::uint32_t value) { return valueOf(value).inRead; }

private:
    struct Value {
        bool reached = false;
        bool read = false;
        std::uint32_t readBy = kUnordered;  // the read that asked for its edges
        std::int64_t lowest = 0;     // the lowest arrival key so far, when reached
        std::int64_t widenFrom = 0;  // the new lowest key the next step widens from
        std::int64_t arrival = 0;    // the lowest arrival key of the step being done
        std::uint64_t stamp = 0;     // the step `arrival` belongs to
        std::vector<std::uint32_t> inRead;  // its edges as read
        std::vector<std::uint32_t> byKey;   // the same, ordered by key, ties as read
        std::size_t usable = 0;             // byKey[usable..] are listed
    };

    // The first of a value's edges by key that the step widening it lists.
    std::size_t firstUsable(const Value& v) const {
        const auto begin = v.byKey.begin();
        return static_cast<std::size_t>(std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(v.usable), v.widenFrom,
                                                         [&](std::uint32_t e, std::int64_t key) { return edges_[e].key < key; }) -
                                        begin);
    }

    Value& valueOf(std::uint32_t value) {
        if (value >= values_.size()) values_.resize(std::max<std::size_t>(texts_.size(), value + 1));
        return values_[value];
    }

    void readValues(const std::vector<std::uint32_t>& values) {
        if (values.empty()) return;
        const std::size_t before = edges_.size();
        const std::uint32_t read = reads_++;
        read_(values, edges_, alongside_ ? alongside_(values) : Jobs{});
        for (std::uint32_t value : values) {
            valueOf(value).read = true;
            valueOf(value).readBy = read;
        }
        for (std::size_t e = before; e < edges_.size(); ++e) {
            Value& v = valueOf(edges_[e].near);
            if (v.readBy == read) v.inRead.push_back(static_cast<std::uint32_t>(e));  // else not asked for
        }
        for (std::uint32_t value : values) {
            Value& v = valueOf(value);
            v.byKey = v.inRead;
            std::stable_sort(v.byKey.begin(), v.byKey.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return edges_[a].key < edges_[b].key; });
            v.usable = v.byKey.size();
        }
    }

    TreeTexts& texts_;
    ReadEdges read_;
    AlongsideReads alongside_;
    StepStart stepStart_;
    std::vector<Value> values_;  // by text number
    std::vector<TraceEdge> edges_;
    std::vector<std::vector<std::uint32_t>> levels_;
    std::vector<std::uint32_t> pending_;  // the values the next step widens, in order met
    std::uint64_t stamp_ = 0;
    std::uint32_t reads_ = 0;
};

const char* nearKey(TreeDirection direction) { return direction == TreeDirection::Upstream ? "to" : "from"; }

// An edge document with its texts as views into the document.
struct EdgeView {
    std::string_view txid, from, to, arrows;
    double label = 0;
    std::int64_t blockHeight = 0;
};

// Reads `doc` as fromBson reads an EdgeModel, with the same errors, without
// copying its texts.
Error readEdgeView(const bson_t* doc, EdgeView& out) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Error::make(ErrorKind::BadReply, "stored document is not valid BSON");
    out = EdgeView{};
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        std::string_view* text = key == "txid" ? &out.txid
                                 : key == "from" ? &out.from
                                 : key == "to"   ? &out.to
                                 : key == "arrows" ? &out.arrows
                                                   : nullptr;
        Error error;
        if (text) {
            if (BSON_ITER_HOLDS_UTF8(&it)) {
                std::uint32_t len = 0;
                const char* s = bson_iter_utf8(&it, &len);
                *text = std::string_view(s, len);
            } else if (!BSON_ITER_HOLDS_NULL(&it)) {
                error = bsonrecord::wrongType(key, "a string");
            } else {
                *text = {};
            }
        } else if (key == "label") {
            error = bsonrecord::readValue(&it, key, out.label);
        } else if (key == "blockheight") {
            error = bsonrecord::readValue(&it, key, out.blockHeight);
        }
        if (!error.ok()) return error;
    }
    return {};
}

// The documents of one read, copied out of the driver's buffers as they come.
struct RawDocs {
    std::string bytes;                 // back to back, in the order received
    std::vector<std::size_t> starts;   // of each document in `bytes`
    std::string_view doc(std::size_t i) const {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        return std::string_view(bytes).substr(starts[i], end - starts[i]);
    }
};

// A read-only document over `bytes`, which outlive it.
class StaticDoc {
public:
    explicit StaticDoc(std::string_view bytes) {
        if (!bson_init_static(&doc_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            bson_init(&doc_);  // an empty document: nothing in it matches
    }
    StaticDoc(const StaticDoc&) = delete;
    StaticDoc& operator=(const StaticDoc&) = delete;
    ~StaticDoc() { bson_destroy(&doc_); }
    const bson_t* get() const { return &doc_; }

private:
    bson_t doc_;
};

// Every document of "edges" whose `key` is one of `texts`, in natural order
// across all of them (findInNaturalOrder: read through the index on `key`,
// then put in record-id order). The read's failure goes to the run log.
RawDocs readEdgesInOrder(const ChainStore& store, const char* key, const std::vector<std::string>& texts) {
    RawDocs raw;
    check(findInNaturalOrder(store.edges(), key, texts, [&](DocumentStore::Found found) {
        raw.starts.push_back(raw.bytes.size());
        raw.bytes.append(reinterpret_cast<const char*>(bson_get_data(found.doc)), found.doc->len);
        return Error{};
    }));
    return raw;
}

// The text under top-level `key` of a document, when it is a text.
std::optional<std::string_view> keyText(std::string_view doc, const char* key) {
    const StaticDoc view(doc);
    bson_iter_t it;
    if (!bson_iter_init_find(&it, view.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    std::uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    return std::string_view(text, len);
}

struct Decoded {
    EdgeView edge;
    Error error;  // what decoding the document failed with
};

// The documents of one piece of a step's read: copied as they come, then
// decoded by the thread that read them.
struct PieceDocs {
    std::vector<std::string> texts;
    RawDocs raw;
    std::vector<Decoded> decoded;
    Error failure;  // what ended the read
};

void readPiece(const ChainStore& store, const char* key, PieceDocs& piece) {
    if (piece.texts.empty()) return;
    const Collection& edges = store.edges();
    piece.failure = edges.store->findIn(edges.name, key, piece.texts, [&](DocumentStore::Found found) {
        piece.raw.starts.push_back(piece.raw.bytes.size());
        piece.raw.bytes.append(reinterpret_cast<const char*>(bson_get_data(found.doc)), found.doc->len);
        return Error{};
    });
    piece.decoded.resize(piece.raw.starts.size());
    for (std::size_t i = 0; i < piece.decoded.size(); ++i) {
        const StaticDoc doc(piece.raw.doc(i));
        piece.decoded[i].error = readEdgeView(doc.get(), piece.decoded[i].edge);
    }
}

// A step of at least this many values is read in pieces at once, on threads
// of their own.
constexpr std::size_t kValuesPerPiece = 256;
constexpr std::size_t kMostPieces = 16;

// A job run on a thread of its own while the caller goes on, or on the
// calling thread when the system gives no thread. Joined by wait() or at the
// end of its life.
class BackgroundJob {
public:
    explicit BackgroundJob(const std::function<void()>& job) {
        try {
            thread_ = std::thread(job);
        } catch (const std::system_error&) {
            job();
        }
    }
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;
    ~BackgroundJob() { wait(); }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

std::vector<std::string> textsOf(const TreeTexts& texts, const std::vector<std::uint32_t>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (std::uint32_t v : values) out.emplace_back(texts.text(v));
    return out;
}

TreeEdge internEdge(TreeTexts& texts, const EdgeView& e) {
    TreeEdge t;
    t.from = texts.intern(e.from);
    t.to = texts.intern(e.to);
    // The txid is most often one of the ends, and "arrows" the same few texts.
    t.txid = e.txid == e.from ? t.from : e.txid == e.to ? t.to : texts.intern(e.txid);
    t.arrows = texts.intern(e.arrows);
    t.label = e.label;
    t.blockHeight = e.blockHeight;
    return t;
}

TreeNode internNode(TreeTexts& texts, const NodeModel& n) {
    TreeNode t;
    t.id = texts.intern(n.Id);
    t.label = texts.intern(n.Label);
    t.title = texts.intern(n.Title);
    t.group = texts.intern(n.Group);
    t.shape = texts.intern(n.Shape);
    t.type = texts.intern(n.Type);
    t.value = n.Value;
    return t;
}

// The reads of a trace from the store: the edges of a set of values by their
// near end, each value's in natural order, in pieces at once for a large set
// (as the trees read). A document that cannot be decoded is left out; the
// first such error of a read goes to the run log, as does a failed piece.
ReadEdges storeReads(const ChainStore& store, TreeTexts& texts, TreeDirection direction) {
    return [&store, &texts, direction](const std::vector<std::uint32_t>& values, std::vector<TraceEdge>& into,
                                       Jobs beside) {
        const char* key = nearKey(direction);
        const std::size_t count = std::clamp<std::size_t>(values.size() / kValuesPerPiece, 1, kMostPieces);
        const std::size_t each = (values.size() + count - 1) / count;
        std::vector<PieceDocs> pieces(count);
        for (std::size_t i = 0; i < values.size(); ++i) pieces[i / each].texts.emplace_back(texts.text(values[i]));
        Jobs jobs;
        for (PieceDocs& piece : pieces) jobs.emplace_back([&store, key, &piece] { readPiece(store, key, piece); });
        for (std::function<void()>& job : beside) jobs.push_back(std::move(job));
        if (jobs.size() > 1) runAtOnce(jobs);
        else jobs.front()();

        Error undecoded;
        std::vector<std::uint32_t> perValue;  // documents met of each value, by text
        auto met = [&](std::uint32_t value) -> std::uint32_t& {
            if (value >= perValue.size()) perValue.resize(std::max<std::size_t>(texts.size(), value + 1), 0);
            return perValue[value];
        };
        for (const PieceDocs& piece : pieces) {
            check(piece.failure);
            for (std::size_t i = 0; i < piece.decoded.size(); ++i) {
                const Decoded& d = piece.decoded[i];
                if (!d.error.ok()) {
                    if (undecoded.ok()) undecoded = d.error;
                    // Still one of its value's documents, when its value can be told.
                    if (const std::optional<std::string_view> text = keyText(piece.raw.doc(i), key))
                        if (const std::uint32_t near = texts.find(*text); near != TreeTexts::kNone) ++met(near);
                    continue;
                }
                TraceEdge& t = into.emplace_back();
                t.edge = internEdge(texts, d.edge);
                t.near = direction == TreeDirection::Downstream ? t.edge.from : t.edge.to;
                t.far = direction == TreeDirection::Downstream ? t.edge.to : t.edge.from;
                t.key = outwardKey(d.edge.blockHeight, direction);
                t.docIndex = met(t.near)++;
            }
        }
        check(undecoded);
    };
}

// Places the edges found in `raw`, a natural-order read of the edges of some
// values, by setting their `ordered` to the document's place there: a value's
// documents come as they came in its own read, and each edge knows its place
// among them (docIndex), so the n-th document of a value here is its edge of
// place n, if any. Only edges of step `k` are placed (0: any step).
void placeInOrder(const RawDocs& raw, TreeDirection direction, const TreeTexts& texts, TimeOrderedSearch& search,
                  std::int32_t k) {
    std::vector<TraceEdge>& edges = search.edges();
    std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> cursor;  // value: documents met, edges passed
    for (std::size_t i = 0; i < raw.starts.size(); ++i) {
        const std::optional<std::string_view> key = keyText(raw.doc(i), nearKey(direction));
        const std::uint32_t near = key ? texts.find(*key) : TreeTexts::kNone;
        if (near == TreeTexts::kNone) continue;
        auto& [met, passed] = cursor[near];
        const std::size_t n = met++;
        const std::vector<std::uint32_t>& own = search.inRead(near);
        while (passed < own.size() && edges[own[passed]].docIndex < n) ++passed;
        if (passed == own.size() || edges[own[passed]].docIndex != n) continue;
        TraceEdge& edge = edges[own[passed]];
        if (k == 0 || edge.k == k) edge.ordered = static_cast<std::uint32_t>(i);
    }
}

// True when the edges of `level` come from more than one value, whose
// documents a step's read gives in natural order for each value alone.
bool fromSeveralValues(const std::vector<TraceEdge>& edges, const std::vector<std::uint32_t>& level) {
    return std::any_of(level.begin(), level.end(),
                       [&](std::uint32_t e) { return edges[e].near != edges[level.front()].near; });
}

// Each step's edges in natural order: those of one value by their place among
// its documents, those of several values by `ordered`.
void sortSteps(const std::vector<TraceEdge>& edges, std::vector<std::vector<std::uint32_t>>& levels) {
    for (std::vector<std::uint32_t>& level : levels) {
        if (fromSeveralValues(edges, level))
            std::stable_sort(level.begin(), level.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return edges[a].ordered < edges[b].ordered; });
        else
            std::stable_sort(level.begin(), level.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return edges[a].docIndex < edges[b].docIndex; });
    }
}

// Puts the edges of each step in natural order with one natural-order read of
// the edges of every value of the steps whose edges come from several values.
void naturalOrder(const ChainStore& store, TreeDirection direction, TreeTexts& texts, TimeOrderedSearch& search,
                  std::vector<std::vector<std::uint32_t>>& levels) {
    std::vector<TraceEdge>& edges = search.edges();
    std::vector<std::uint32_t> values;
    std::unordered_set<std::uint32_t> seen;
    for (const std::vector<std::uint32_t>& level : levels)
        if (fromSeveralValues(edges, level))
            for (std::uint32_t e : level)
                if (seen.insert(edges[e].near).second) values.push_back(edges[e].near);
    if (!values.empty())
        placeInOrder(readEdgesInOrder(store, nearKey(direction), textsOf(texts, values)), direction, texts, search, 0);
    sortSteps(edges, levels);
}

// The identity of edgeInEdges (From, To, Label as a number, BlockHeight).
struct EdgeIdentity {
    std::size_t operator()(const TreeEdge& e) const {
        const double label = e.label == 0 ? 0.0 : e.label;  // 0 and -0 are one label
        std::uint64_t bits = 0;
        std::memcpy(&bits, &label, sizeof bits);
        std::uint64_t h = ((std::uint64_t{e.from} << 32) | e.to) * 0x9E3779B97F4A7C15ULL;
        h ^= (bits + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
        h ^= static_cast<std::uint64_t>(e.blockHeight) * 0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    bool operator()(const TreeEdge& a, const TreeEdge& b) const {
        return a.label == b.label && a.blockHeight == b.blockHeight && a.from == b.from && a.to == b.to;
    }
};
using EdgeIdentities = std::unordered_set<TreeEdge, EdgeIdentity, EdgeIdentity>;

// A list of at least this many ids is read in pieces at once.
constexpr std::size_t kNodesPerPiece = 256;
constexpr std::size_t kMostNodePieces = 16;

// The stored nodes of the values a trace meets, read in pieces on threads of
// their own while the trace reads on; the first stored node of an id (in
// natural order) counts.
class NodeReads {
public:
    // Jobs that read the nodes of `texts`; their answers are taken by take().
    std::vector<std::function<void()>> jobsFor(const TreeTexts& texts, const std::vector<std::uint32_t>& ids) {
        std::vector<std::function<void()>> jobs;
        if (ids.empty()) return jobs;
        const std::size_t count = std::clamp<std::size_t>(ids.size() / kNodesPerPiece, 1, kMostNodePieces);
        const std::size_t each = (ids.size() + count - 1) / count;
        for (std::size_t p = 0; p < count; ++p) {
            Piece& piece = pieces_.emplace_back();
            for (std::size_t i = p * each; i < std::min(ids.size(), (p + 1) * each); ++i)
                piece.ids.emplace_back(texts.text(ids[i]));
        }
        for (auto it = pieces_.end() - static_cast<std::ptrdiff_t>(count); it != pieces_.end(); ++it)
            jobs.emplace_back([this, piece = &*it] { piece->read = findEachIn<NodeModel>(store_->nodes(), "id", piece->ids); });
        return jobs;
    }
    // Runs the jobs for `ids` at once.
    void read(const TreeTexts& texts, const std::vector<std::uint32_t>& ids) {
        std::vector<std::function<void()>> jobs = jobsFor(texts, ids);
        if (jobs.size() > 1) runAtOnce(jobs);
        else if (!jobs.empty()) jobs.front()();
    }
    // The nodes read so far, by id text, after one run-log line per failed read.
    void take(TreeTexts& texts) {
        for (Piece& piece : pieces_) {
            check(piece.read.error);
            for (const NodeModel& n : piece.read.value) {
                const std::uint32_t id = texts.find(n.Id);
                if (id != TreeTexts::kNone && !stored_.count(id)) stored_.emplace(id, internNode(texts, n));
            }
        }
        pieces_.clear();
    }
    const TreeNode* find(std::uint32_t id) const {
        const auto found = stored_.find(id);
        return found == stored_.end() ? nullptr : &found->second;
    }
    explicit NodeReads(const ChainStore& store) : store_(&store) {}

private:
    struct Piece {
        std::vector<std::string> ids;
        Result<std::vector<NodeModel>> read;
    };
    const ChainStore* store_;
    std::deque<Piece> pieces_;  // stable: the jobs point into it
    std::unordered_map<std::uint32_t, TreeNode> stored_;
};

// The node of `value` as the answers start with it: the stored one, or the
// all-empty record after one run-log line.
TreeNode firstNode(const ChainStore& store, TreeTexts& texts, std::string_view value) {
    Result<NodeModel> self = findOne<NodeModel>(store.nodes(), Filter().eq("id", std::string(value)));
    check(self.error);
    return internNode(texts, self.value);
}

// Appends to `tree.nodes` the stored nodes of `ends` that `nodes` read, in
// order, each once and none already there.
void addNodes(const NodeReads& nodes, CompactTree& tree, const std::vector<std::uint32_t>& ends) {
    std::unordered_set<std::uint32_t> shown{tree.nodes.front().id};
    for (std::uint32_t end : ends)
        if (const TreeNode* node = nodes.find(end); node && shown.insert(node->id).second) tree.nodes.push_back(*node);
}

// The ids of `ends` not yet among `nodes`, each once.
std::vector<std::uint32_t> unreadIds(const std::vector<std::uint32_t>& ends, const std::unordered_set<std::uint32_t>& asked) {
    std::vector<std::uint32_t> out;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t end : ends)
        if (!asked.count(end) && seen.insert(end).second) out.push_back(end);
    return out;
}

}  // namespace

CompactTree timeOrderedTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                            TreeLimits limits) {
    CompactTree tree;
    tree.nodes.push_back(firstNode(store, tree.texts, address));
    // The nodes of the far ends are read beside the edges of the step that reads their edges.
    NodeReads nodes(store);
    std::unordered_set<std::uint32_t> asked;
    // The edges of a step whose values are several are put in natural order by
    // a natural-order read of those values' edges, made while the search goes
    // on, one per step.
    struct StepOrder {
        std::int32_t k = 0;
        std::vector<std::string> texts;
        RawDocs raw;
        std::unique_ptr<BackgroundJob> job;
    };
    std::deque<StepOrder> orders;
    const char* key = nearKey(direction);
    TimeOrderedSearch search(
        tree.texts, storeReads(store, tree.texts, direction),
        [&](const std::vector<std::uint32_t>& values) {
            asked.insert(values.begin(), values.end());
            return nodes.jobsFor(tree.texts, values);
        },
        [&](std::size_t level, const std::vector<std::uint32_t>& contributors) {
            if (contributors.size() < 2) return;
            StepOrder& order = orders.emplace_back();
            order.k = static_cast<std::int32_t>(level + 1);
            order.texts = textsOf(tree.texts, contributors);
            order.job = std::make_unique<BackgroundJob>(
                [&store, key, &order] { order.raw = readEdgesInOrder(store, key, order.texts); });
        });
    search.start(tree.texts.intern(address));

    EdgeIdentities distinct;
    std::size_t listed = 0;
    while ((limits.steps <= 0 || static_cast<std::int64_t>(search.levels().size()) < limits.steps) &&
           search.step()) {
        if (limits.maxEdges <= 0) continue;
        for (std::uint32_t e : search.levels().back())
            if (distinct.insert(search.edges()[e].edge).second) ++listed;
        if (listed > static_cast<std::size_t>(limits.maxEdges)) {
            tree.truncated = true;
            logLine(std::string(direction == TreeDirection::Upstream ? "upstream" : "downstream") + " tree of " +
                    std::string(address) + " stopped at maxTreeEdges " + std::to_string(limits.maxEdges));
            break;
        }
    }

    std::vector<std::vector<std::uint32_t>> levels = std::move(search.levels());
    std::vector<std::uint32_t> ends;
    for (const std::vector<std::uint32_t>& level : levels)
        for (std::uint32_t e : level) ends.push_back(search.edges()[e].far);
    nodes.read(tree.texts, unreadIds(ends, asked));
    nodes.take(tree.texts);
    for (StepOrder& order : orders) {
        order.job->wait();
        placeInOrder(order.raw, direction, tree.texts, search, order.k);
    }
    sortSteps(search.edges(), levels);

    EdgeIdentities gathered(search.edges().size());
    std::vector<std::uint32_t> farEnds;
    for (const std::vector<std::uint32_t>& level : levels)
        for (std::uint32_t e : level) {
            if (tree.truncated && tree.edges.size() >= static_cast<std::size_t>(limits.maxEdges)) break;
            const TraceEdge& edge = search.edges()[e];
            if (!gathered.insert(edge.edge).second) continue;
            tree.edges.push_back(edge.edge);
            farEnds.push_back(edge.far);
        }
    addNodes(nodes, tree, farEnds);
    return tree;
}

namespace {

// `tree` as the records an answer lists: every node, and the edges (none: null).
NetworkModel networkOf(const CompactTree& tree) {
    auto text = [&](std::uint32_t id) { return std::string(tree.texts.text(id)); };
    NetworkModel network;
    network.Nodes.emplace();
    network.Nodes->reserve(tree.nodes.size());
    for (const TreeNode& n : tree.nodes)
        network.Nodes->push_back(NodeModel{.Id = text(n.id), .Label = text(n.label), .Title = text(n.title),
                                           .Group = text(n.group), .Value = n.value, .Shape = text(n.shape),
                                           .Type = text(n.type)});
    if (!tree.edges.empty()) {
        network.Edges.emplace();
        network.Edges->reserve(tree.edges.size());
        for (const TreeEdge& e : tree.edges)
            network.Edges->push_back(EdgeModel{.Txid = text(e.txid), .From = text(e.from), .To = text(e.to),
                                               .Label = e.label, .Arrows = text(e.arrows),
                                               .BlockHeight = e.blockHeight});
    }
    return network;
}

}  // namespace

NetworkModel timeOrderedPaths(const ChainStore& store, std::string_view from, std::string_view to, int steps,
                              std::int64_t maxEdges, bool& truncated) {
    truncated = false;
    CompactTree tree;
    tree.nodes.push_back(firstNode(store, tree.texts, from));

    // Forward: k(e), the shortest time-ordered walk from `from` that ends with e.
    TimeOrderedSearch forward(tree.texts, storeReads(store, tree.texts, TreeDirection::Downstream));
    forward.start(tree.texts.intern(from));
    while (static_cast<int>(forward.levels().size()) < steps && forward.step()) {
    }
    const std::uint32_t target = tree.texts.find(to);
    if (target == TreeTexts::kNone) return networkOf(tree);

    // Backward over what the forward search found: the shortest time-ordered
    // walk that starts with e and ends at `to`. Every edge of a walk of at most
    // `steps` edges from `from` is among the forward edges, so nothing else
    // is read.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> into;  // forward edges by their "to"
    for (const std::vector<std::uint32_t>& level : forward.levels())
        for (std::uint32_t e : level) into[forward.edges()[e].edge.to].push_back(e);
    std::vector<TraceEdge>& found = forward.edges();
    TimeOrderedSearch backward(tree.texts, [&](const std::vector<std::uint32_t>& values,
                                               std::vector<TraceEdge>& copies, const Jobs&) {
        for (std::uint32_t value : values) {
            const auto it = into.find(value);
            if (it == into.end()) continue;
            for (std::uint32_t e : it->second) {
                TraceEdge& t = copies.emplace_back(found[e]);
                t.near = t.edge.to;
                t.far = t.edge.from;
                t.key = outwardKey(t.edge.blockHeight, TreeDirection::Upstream);
                t.origin = e;
                t.k = 0;
            }
        }
    });
    backward.start(target);
    while (static_cast<int>(backward.levels().size()) < steps && backward.step()) {
    }
    std::vector<std::int32_t> toEnd(found.size(), 0);  // by forward edge: the shortest walk on to `to`
    for (const TraceEdge& copy : backward.edges())
        if (copy.k > 0) toEnd[copy.origin] = copy.k;

    std::vector<std::vector<std::uint32_t>> levels;
    for (const std::vector<std::uint32_t>& level : forward.levels()) {
        std::vector<std::uint32_t>& kept = levels.emplace_back();
        for (std::uint32_t e : level)
            if (toEnd[e] > 0 && found[e].k + toEnd[e] - 1 <= steps) kept.push_back(e);
    }
    naturalOrder(store, TreeDirection::Downstream, tree.texts, forward, levels);

    EdgeIdentities gathered;
    std::vector<std::uint32_t> ends;
    for (const std::vector<std::uint32_t>& level : levels) {
        if (truncated) break;
        for (std::uint32_t e : level) {
            if (gathered.contains(found[e].edge)) continue;
            if (maxEdges > 0 && tree.edges.size() >= static_cast<std::size_t>(maxEdges)) {
                truncated = true;
                logLine("path from " + std::string(from) + " to " + std::string(to) + " stopped at maxTreeEdges " +
                        std::to_string(maxEdges));
                break;
            }
            (void)gathered.insert(found[e].edge);
            tree.edges.push_back(found[e].edge);
            ends.push_back(found[e].edge.from);
            ends.push_back(found[e].edge.to);
        }
    }
    NodeReads nodes(store);
    nodes.read(tree.texts, unreadIds(ends, {tree.texts.find(from)}));
    nodes.take(tree.texts);
    addNodes(nodes, tree, ends);
    return networkOf(tree);
}

}  // namespace chainflow
