#include "analysis/addressTree.hpp"

#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/runAtOnce.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

// --- TreeTexts -------------------------------------------------------------------------------

namespace {
constexpr std::size_t kFirstSlots = 1024;
constexpr std::size_t kTextBlock = 256 << 10;
}  // namespace

TreeTexts::TreeTexts() : slots_(kFirstSlots, 0) { (void)intern(std::string_view{}); }

std::uint32_t TreeTexts::findSlot(std::string_view text, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return static_cast<std::uint32_t>(i);
        if (hashes_[slot - 1] == hash && texts_[slot - 1] == text) return static_cast<std::uint32_t>(i);
    }
}

std::uint32_t TreeTexts::find(std::string_view text) const {
    const std::uint32_t slot = slots_[findSlot(text, std::hash<std::string_view>{}(text))];
    return slot == 0 ? kNone : slot - 1;
}

std::uint32_t TreeTexts::intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::uint32_t at = findSlot(text, hash);
    if (slots_[at] != 0) return slots_[at] - 1;
    if (text.size() > blockSize_ - blockUsed_) {
        blockSize_ = std::max(kTextBlock, text.size());
        blocks_.push_back(std::make_unique<char[]>(blockSize_));
        blockUsed_ = 0;
    }
    char* copy = blocks_.empty() ? nullptr : blocks_.back().get() + blockUsed_;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    blockUsed_ += text.size();
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(copy, text.size());
    hashes_.push_back(hash);
    slots_[at] = id + 1;
    if (texts_.size() * 2 > slots_.size()) grow();
    return id;
}

void TreeTexts::grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
        std::size_t i = hashes_[id] & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = id + 1;
    }
}

// --- CompactTree -----------------------------------------------------------------------------

namespace {

// `compact`'s texts and numbers as a Record, field by field.
template <class Record, class Compact>
Record expand(const TreeTexts& texts, const Compact& compact) {
    Record record;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using T = std::remove_reference_t<decltype(record.*(field.member))>;
                if constexpr (std::is_same_v<T, std::string>) record.*(field.member) = texts.text(compact.text(field.member));
                else if constexpr (std::is_same_v<T, double>) record.*(field.member) = compact.number(field.member);
                else record.*(field.member) = compact.integer(field.member);
            };
            (one(f), ...);
        },
        Record::fields());
    return record;
}

}  // namespace

EdgeModel CompactTree::edge(const TreeEdge& e) const { return expand<EdgeModel>(texts, e); }

NodeModel CompactTree::node(const TreeNode& n) const { return expand<NodeModel>(texts, n); }

NetworkModel CompactTree::network() const {
    NetworkModel network;
    network.Nodes.emplace();
    network.Nodes->reserve(nodes.size());
    for (const TreeNode& n : nodes) network.Nodes->push_back(node(n));
    if (!edges.empty()) {
        network.Edges.emplace();
        network.Edges->reserve(edges.size());
        for (const TreeEdge& e : edges) network.Edges->push_back(edge(e));
    }
    return network;
}

// --- the reads -------------------------------------------------------------------------------

namespace {

// The stored key that names a step's value on the edges the step reads.
const char* stepKey(TreeDirection direction) { return direction == TreeDirection::Upstream ? "to" : "from"; }

// The end of an edge the walk steps on into.
std::uint32_t farEnd(const TreeEdge& edge, TreeDirection direction) {
    return direction == TreeDirection::Upstream ? edge.from : edge.to;
}

// The texts a stored document holds under top-level `key`: the text, or the
// texts of an array, which an equality query matches element by element.
template <class Each>
void textsUnder(const bson_t* doc, const char* key, Each each) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key)) return;
    std::uint32_t len = 0;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
        const char* s = bson_iter_utf8(&it, &len);
        each(std::string_view(s, len));
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t element;
        if (!bson_iter_recurse(&it, &element)) return;
        std::unordered_set<std::string_view> seen;  // a document matches a value once
        while (bson_iter_next(&element)) {
            if (!BSON_ITER_HOLDS_UTF8(&element)) continue;
            const char* s = bson_iter_utf8(&element, &len);
            if (seen.insert(std::string_view(s, len)).second) each(std::string_view(s, len));
        }
    }
}

// Reads `doc` as fromBson reads a Record, with the same errors, but gives the
// number intern(text) of each text field's text to `compact` instead of
// copying it; the other fields pass through `rest`, a scratch Record.
template <class Record, class Compact, class Intern>
Error readCompact(const bson_t* doc, Intern& intern, Compact& compact) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Error::make(ErrorKind::BadReply, "stored document is not valid BSON");
    Record rest;
    Error result;
    auto one = [&](const auto& field, std::string_view key) {
        using T = std::remove_reference_t<decltype(rest.*(field.member))>;
        if constexpr (std::is_same_v<T, std::string>) {
            const bson_type_t type = bson_iter_type(&it);
            if (type == BSON_TYPE_NULL) {
                compact.text(field.member) = intern(std::string_view{});
            } else if (type != BSON_TYPE_UTF8) {
                result = bsonrecord::wrongType(key, "a string");
            } else {
                std::uint32_t len = 0;
                const char* s = bson_iter_utf8(&it, &len);
                compact.text(field.member) = intern(std::string_view(s, len));
            }
        } else {
            result = bsonrecord::readValue(&it, key, rest.*(field.member));
        }
    };
    while (result.ok() && bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        std::apply([&](const auto&... f) { ((f.storedKey == key && result.ok() ? one(f, key) : (void)0), ...); },
                   Record::fields());
    }
    if constexpr (std::is_same_v<Record, EdgeModel>) {
        compact.label = rest.Label;
        compact.blockHeight = rest.BlockHeight;
    } else {
        compact.value = rest.Value;
    }
    return result;
}

// TreeTexts::intern with a few texts of one document remembered: the texts of
// an edge repeat each other (its txid is its from or its to) and the texts
// every edge has ("to" for arrows), so most are found without hashing.
class RecentTexts {
public:
    explicit RecentTexts(TreeTexts& texts) : texts_(texts) {}

    void remember(std::string_view text, std::uint32_t id) {
        recent_[next_] = {text, id};
        next_ = (next_ + 1) % kRemembered;
    }
    std::uint32_t operator()(std::string_view text) {
        for (const auto& [seen, id] : recent_)
            if (seen.size() == text.size() && (seen.data() == text.data() || seen == text)) return id;
        const std::uint32_t id = texts_.intern(text);
        remember(text, id);
        return id;
    }

private:
    static constexpr std::size_t kRemembered = 4;
    TreeTexts& texts_;
    std::pair<std::string_view, std::uint32_t> recent_[kRemembered] = {};
    std::size_t next_ = 0;
};

using EdgeViews = BasicTreeEdge<std::string_view>;
using NodeViews = BasicTreeNode<std::string_view>;

TreeEdge internTexts(const EdgeViews& v, RecentTexts& intern) {
    TreeEdge e;
    e.txid = intern(v.txid);
    e.from = intern(v.from);
    e.to = intern(v.to);
    e.arrows = intern(v.arrows);
    e.label = v.label;
    e.blockHeight = v.blockHeight;
    return e;
}

TreeNode internTexts(const NodeViews& v, RecentTexts& intern) {
    TreeNode n;
    n.id = intern(v.id);
    n.label = intern(v.label);
    n.title = intern(v.title);
    n.group = intern(v.group);
    n.shape = intern(v.shape);
    n.type = intern(v.type);
    n.value = v.value;
    return n;
}

// One document of a piece as the thread that read it parsed it: the text a
// look-up of the read's key finds in it, and the record with its texts as
// views into the piece.
template <class Views>
struct ParsedDoc {
    enum class Match { None, Text, Other } match = Match::None;  // Other: an array, looked at whole
    std::string_view matched;
    std::string_view bytes;  // the document, in the piece
    Views record;
    Error error;  // what reading the record failed with
};

// The documents of one findIn, copied out of the driver's buffers and parsed
// by the thread that read them, for the walk's thread to look at.
template <class Views>
struct PieceRead {
    std::string docs;  // the documents back to back, in the order received
    std::vector<ParsedDoc<Views>> parsed;
    Error error;  // the failure that ended the read
};

template <class Record, class Views>
void readPiece(const Collection& collection, const char* key, const std::vector<std::string>& values,
               PieceRead<Views>& piece) {
    if (values.empty()) return;
    piece.error = collection.store->findIn(collection.name, key, values, [&](DocumentStore::Found found) {
        piece.docs.append(reinterpret_cast<const char*>(bson_get_data(found.doc)), found.doc->len);
        return Error{};
    });
    auto asView = [](std::string_view text) { return text; };
    for (std::size_t at = 0; at + 4 <= piece.docs.size();) {
        std::uint32_t length = 0;
        std::memcpy(&length, piece.docs.data() + at, sizeof length);
        bson_t doc;
        if (length < 5 || length > piece.docs.size() - at ||
            !bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(piece.docs.data() + at), length))
            break;
        ParsedDoc<Views>& parsed = piece.parsed.emplace_back();
        parsed.bytes = std::string_view(piece.docs.data() + at, length);
        at += length;
        bson_iter_t it;
        if (!bson_iter_init_find(&it, &doc, key)) continue;
        if (BSON_ITER_HOLDS_UTF8(&it)) {
            std::uint32_t len = 0;
            const char* s = bson_iter_utf8(&it, &len);
            parsed.matched = std::string_view(s, len);
            parsed.match = ParsedDoc<Views>::Match::Text;
        } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
            parsed.match = ParsedDoc<Views>::Match::Other;
        } else {
            continue;
        }
        parsed.error = readCompact<Record>(&doc, asView, parsed.record);
    }
}

// A read-only document over `bytes`, which outlive it.
class StaticDoc {
public:
    explicit StaticDoc(std::string_view bytes) {
        (void)bson_init_static(&doc_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    StaticDoc(const StaticDoc&) = delete;
    StaticDoc& operator=(const StaticDoc&) = delete;
    const bson_t* get() const { return &doc_; }

private:
    bson_t doc_;
};
StaticDoc staticDoc(std::string_view bytes) { return StaticDoc(bytes); }

// The documents of `pieces` in order, up to the first failure, as a findIn of
// the pieces' values one piece after the other gives them; returns the failure.
template <class Views, class Visit>
Error visitPieces(const std::vector<PieceRead<Views>>& pieces, Visit visit) {
    for (const PieceRead<Views>& piece : pieces) {
        for (const ParsedDoc<Views>& parsed : piece.parsed) visit(parsed);
        if (!piece.error.ok()) return piece.error;
    }
    return {};
}

// A level of at least this many values is read in pieces at once, on threads
// of their own, edges and nodes alike; a smaller one on the calling thread.
constexpr std::size_t kValuesPerPiece = 256;
constexpr std::size_t kMostPieces = 16;

// `values` in pieces: consecutive runs of about the same size.
std::vector<std::vector<std::string>> piecesOf(std::vector<std::string> values) {
    const std::size_t count = std::clamp<std::size_t>(values.size() / kValuesPerPiece, 1, kMostPieces);
    std::vector<std::vector<std::string>> pieces(count);
    const std::size_t each = (values.size() + count - 1) / count;
    for (std::size_t i = 0; i < values.size(); ++i) pieces[i / each].push_back(std::move(values[i]));
    return pieces;
}

// What the reads of the store say of one value, as the lookups of one step
// would have found it on their own.
struct ValueReads {
    std::uint32_t value = 0;  // its text
    std::size_t level = 0;
    // The read of all its edges: in natural order, up to the first document
    // that cannot be read or the failure that ended the read (`edgesError`).
    const TreeEdge* edges = nullptr;
    std::size_t edgeCount = 0;
    Error edgesError;
    bool edgesEnded = false;
    // The read of one edge, the check: the first of `edges`, or when there is
    // none, this failure.
    Error firstError = Error::notFound();
    bool firstSeen = false;
    // The read of its node: the first document with its "id", or nodeError.
    enum class NodeRead { Pending, Found, Failed } nodeRead = NodeRead::Pending;
    TreeNode node;
    Error nodeError;
};

// The store's answers for the values of one tree, read a level at a time:
// level 0 is the address, level k+1 the far ends of the edges of level k not
// met before. A value's edges are needed only once a step at most one level
// nearer has read its own, so the walk reads a level only when it first
// looks beyond the last one read, and a tree cut short by its limits reads
// at most one level beyond where it stopped. The values of a level are
// numbered consecutively, so the level's edges can be put in order by value
// in one pass.
class GraphReads {
public:
    GraphReads(const ChainStore& store, TreeDirection direction, std::string_view address)
        : store_(store), direction_(direction) {
        addToNewLevel(texts_.intern(address));
    }

    TreeTexts& texts() { return texts_; }

    // Stable for the life of the reads.
    const ValueReads& edgesOf(std::uint32_t value) {
        for (;;) {
            const std::uint32_t at = indexOf(value);
            if (at != TreeTexts::kNone && values_[at].level < edgeLevelsRead_) return values_[at];
            if (edgeLevelsRead_ < levelStart_.size()) readLevel(edgeLevelsRead_++);
            else addToNewLevel(value);  // not reachable from the address: a level of its own
        }
    }


private:
    std::uint32_t indexOf(std::uint32_t value) const {
        return value < indexOfText_.size() ? indexOfText_[value] : TreeTexts::kNone;
    }

    void add(std::uint32_t value, std::size_t level) {
        if (indexOfText_.size() <= value) indexOfText_.resize(texts_.size(), TreeTexts::kNone);
        indexOfText_[value] = static_cast<std::uint32_t>(values_.size());
        values_.emplace_back();
        values_.back().value = value;
        values_.back().level = level;
    }

    void addToNewLevel(std::uint32_t value) {
        levelStart_.push_back(values_.size());
        add(value, levelStart_.size() - 1);
    }

    std::size_t levelEnd(std::size_t level) const {
        return level + 1 < levelStart_.size() ? levelStart_[level + 1] : values_.size();
    }

    // The texts of the values from `begin` to `end`.
    std::vector<std::string> textsOf(std::size_t begin, std::size_t end) const {
        std::vector<std::string> out;
        out.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) out.emplace_back(texts_.text(values_[i].value));
        return out;
    }

    // The index in values_ of `text` when it is a value of `level`, or kNone.
    std::uint32_t inLevel(std::string_view text, std::size_t level) const {
        const std::uint32_t at = indexOf(texts_.find(text));
        return at != TreeTexts::kNone && values_[at].level == level ? at : TreeTexts::kNone;
    }

    // Reads the edges and the nodes of the values of `level`.
    void readLevel(std::size_t level) {
        const char* key = stepKey(direction_);
        const std::size_t begin = levelStart_[level], end = levelEnd(level);
        std::vector<std::vector<std::string>> texts = piecesOf(textsOf(begin, end));
        std::vector<PieceRead<EdgeViews>> edgePieces(texts.size());
        std::vector<PieceRead<NodeViews>> nodePieces(texts.size());
        std::vector<std::function<void()>> jobs;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            jobs.emplace_back([&, i] { readPiece<EdgeModel>(store_.edges(), key, texts[i], edgePieces[i]); });
            jobs.emplace_back([&, i] { readPiece<NodeModel>(store_.nodes(), "id", texts[i], nodePieces[i]); });
        }
        if (end - begin >= kValuesPerPiece) {
            runAtOnce(jobs);
        } else {
            for (const auto& job : jobs) job();
        }
        takeEdges(level, key, edgePieces);
        takeNodes(level, nodePieces);
    }

    void takeEdges(std::size_t level, const char* key, const std::vector<PieceRead<EdgeViews>>& pieces) {
        const std::size_t begin = levelStart_[level], end = levelEnd(level);
        std::vector<std::pair<std::uint32_t, TreeEdge>> read;  // value index, edge; as received
        RecentTexts recent(texts_);
        const Error failure = visitPieces(pieces, [&](const ParsedDoc<EdgeViews>& parsed) {
            bool decoded = false;
            TreeEdge edge;
            auto matched = [&](std::string_view text) {
                const std::uint32_t at = inLevel(text, level);
                if (at == TreeTexts::kNone || values_[at].edgesEnded) return;
                ValueReads* reads = &values_[at];
                if (!decoded) {
                    recent.remember(text, reads->value);
                    if (parsed.error.ok()) edge = internTexts(parsed.record, recent);
                    decoded = true;
                }
                if (!reads->firstSeen) {
                    reads->firstSeen = true;
                    if (!parsed.error.ok()) reads->firstError = parsed.error;
                }
                if (parsed.error.ok()) {
                    read.emplace_back(at, edge);
                } else {
                    reads->edgesError = parsed.error;
                    reads->edgesEnded = true;
                }
            };
            if (parsed.match == ParsedDoc<EdgeViews>::Match::Text) matched(parsed.matched);
            else if (parsed.match == ParsedDoc<EdgeViews>::Match::Other) textsUnder(staticDoc(parsed.bytes).get(), key, matched);
        });

        // The level's edges by value, each value's in the order received.
        std::vector<std::size_t> starts(end - begin + 1, 0);
        for (const auto& [at, edge] : read) ++starts[at - begin + 1];
        for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
        std::vector<TreeEdge>& edges = levelEdges_.emplace_back(read.size());
        {
            std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
            for (const auto& [at, edge] : read) edges[next[at - begin]++] = edge;
        }

        for (std::size_t i = begin; i < end; ++i) {
            ValueReads& reads = values_[i];
            reads.edges = edges.data() + starts[i - begin];
            reads.edgeCount = starts[i - begin + 1] - starts[i - begin];
            if (!failure.ok()) {
                if (!reads.edgesEnded) reads.edgesError = failure;
                if (!reads.firstSeen) reads.firstError = failure;
            }
            reads.edgesEnded = true;
        }
        const std::size_t nextStart = values_.size();
        for (std::size_t i = begin; i < end; ++i) {
            const ValueReads& reads = values_[i];
            for (std::size_t k = 0; k < reads.edgeCount; ++k) {
                const std::uint32_t far = farEnd(reads.edges[k], direction_);
                if (indexOf(far) == TreeTexts::kNone) add(far, level + 1);
            }
        }
        if (values_.size() > nextStart) levelStart_.push_back(nextStart);
    }

    void takeNodes(std::size_t level, const std::vector<PieceRead<NodeViews>>& pieces) {
        const std::size_t begin = levelStart_[level], end = levelEnd(level);
        const auto pending = [](const ValueReads& reads) { return reads.nodeRead == ValueReads::NodeRead::Pending; };
        RecentTexts recent(texts_);
        const Error failure = visitPieces(pieces, [&](const ParsedDoc<NodeViews>& parsed) {
            auto matched = [&](std::string_view text) {
                const std::uint32_t at = inLevel(text, level);
                if (at == TreeTexts::kNone || !pending(values_[at])) return;
                ValueReads* reads = &values_[at];
                if (parsed.error.ok()) {
                    recent.remember(text, reads->value);
                    reads->node = internTexts(parsed.record, recent);
                    reads->nodeRead = ValueReads::NodeRead::Found;
                } else {
                    reads->nodeRead = ValueReads::NodeRead::Failed;
                    reads->nodeError = parsed.error;
                }
            };
            if (parsed.match == ParsedDoc<NodeViews>::Match::Text) matched(parsed.matched);
            else if (parsed.match == ParsedDoc<NodeViews>::Match::Other) textsUnder(staticDoc(parsed.bytes).get(), "id", matched);
        });
        for (std::size_t i = begin; i < end; ++i) {
            ValueReads& reads = values_[i];
            if (!pending(reads)) continue;
            reads.nodeRead = ValueReads::NodeRead::Failed;
            reads.nodeError = failure.ok() ? Error::notFound() : failure;
        }
    }

    const ChainStore& store_;
    TreeDirection direction_;
    TreeTexts texts_;
    std::deque<ValueReads> values_;          // by level, in the order met
    std::vector<std::uint32_t> indexOfText_;  // index in values_ by text, kNone for none
    std::vector<std::size_t> levelStart_;     // index in values_ of each level's first value
    std::deque<std::vector<TreeEdge>> levelEdges_;
    std::size_t edgeLevelsRead_ = 0;
};

// --- the walk --------------------------------------------------------------------------------

// The identity of edgeInEdges (From, To, Label as a number, BlockHeight) over
// text numbers, as an open-addressing set of the gathered edges.
class EdgeKeys {
public:
    explicit EdgeKeys(const std::vector<TreeEdge>& edges) : edges_(edges), slots_(1024, 0) {}

    bool contains(const TreeEdge& edge) const { return slots_[slotOf(edge)] != 0; }
    // Adds the last of the edges, unless an equal one is there: false then.
    bool addLast() {
        const std::size_t at = slotOf(edges_.back());
        if (slots_[at] != 0) return false;
        slots_[at] = static_cast<std::uint32_t>(edges_.size());
        if (edges_.size() * 2 > slots_.size()) grow();
        return true;
    }

private:
    static std::size_t hashOf(const TreeEdge& e) {
        const double label = e.label == 0 ? 0.0 : e.label;  // 0 and -0 are one label
        std::uint64_t bits = 0;
        std::memcpy(&bits, &label, sizeof bits);
        std::uint64_t h = ((std::uint64_t{e.from} << 32) | e.to) * 0x9E3779B97F4A7C15ULL;
        h ^= (bits + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
        h ^= static_cast<std::uint64_t>(e.blockHeight) * 0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    static bool same(const TreeEdge& a, const TreeEdge& b) {
        return a.label == b.label && a.blockHeight == b.blockHeight && a.from == b.from && a.to == b.to;
    }
    std::size_t slotOf(const TreeEdge& edge) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hashOf(edge) & mask;; i = (i + 1) & mask)
            if (slots_[i] == 0 || same(edges_[slots_[i] - 1], edge)) return i;
    }
    // Gathered edges are never equal to each other, so each takes a free slot.
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t at = 1; at <= edges_.size(); ++at) {
            std::size_t i = hashOf(edges_[at - 1]) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = at;
        }
    }

    const std::vector<TreeEdge>& edges_;
    std::vector<std::uint32_t> slots_;  // index in edges_ + 1, 0 when free
};

// One step of the walk whose edges are not all looked at yet.
struct PendingStep {
    const TreeEdge* edges;  // the step's edges, in natural order
    std::size_t count;
    std::size_t next = 0;  // the first edge not yet looked at
    std::int64_t depth = 1;
};

const char* flagText(bool b) { return b ? "true" : "false"; }

// A flag per text number, growing with the texts.
class TextFlags {
public:
    bool test(std::uint32_t text) const { return text < flags_.size() && flags_[text]; }
    // Sets the flag; false when it was set already.
    bool set(std::uint32_t text) {
        if (text >= flags_.size()) flags_.resize(std::max<std::size_t>(text + 1, flags_.size() * 2), 0);
        if (flags_[text]) return false;
        flags_[text] = 1;
        return true;
    }

private:
    std::vector<unsigned char> flags_;
};

}  // namespace

// The recursion of the walk, unrolled: a nested step only ever extends the
// lists it was given, so one graph shared by all steps, with the steps'
// remaining edges on a stack, gathers the same lists in the same order and
// prints the same trace.
CompactTree compactTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits) {
    ConsoleBuffer trace;
    auto report = [&](const Error& error) {
        if (error.ok()) return;
        trace.flush();
        check(error);
    };
    GraphReads reads(store, direction, address);
    CompactTree tree;
    TextFlags nodeIds;    // the Ids in tree.nodes
    TextFlags steppedInto;
    EdgeKeys edgeKeys(tree.edges);
    std::vector<PendingStep> pending;
    auto enterStep = [&](std::uint32_t value, std::int64_t depth) {
        (void)steppedInto.set(value);
        const ValueReads& step = reads.edgesOf(value);  // its node too
        report(step.nodeError);
        if (nodeIds.set(step.node.id)) tree.nodes.push_back(step.node);
        report(step.edgesError);
        pending.push_back(PendingStep{step.edges, step.edgeCount, 0, depth});
    };
    const TreeEdge emptyEdge;  // what a failed check holds

    enterStep(reads.texts().find(address), 1);
    std::string line;
    while (!pending.empty()) {
        PendingStep& step = pending.back();
        if (step.next == step.count) {
            pending.pop_back();
            continue;
        }
        const TreeEdge& e = step.edges[step.next++];
        const std::int64_t depth = step.depth;
        if (!edgeKeys.contains(e)) {
            if (limits.maxEdges > 0 && tree.edges.size() >= static_cast<std::size_t>(limits.maxEdges)) {
                tree.truncated = true;
                trace.flush();
                logLine(std::string(direction == TreeDirection::Upstream ? "upstream" : "downstream") + " tree of " +
                        std::string(address) + " stopped at maxTreeEdges " + std::to_string(limits.maxEdges));
                break;
            }
            tree.edges.push_back(e);
            (void)edgeKeys.addLast();
        }

        // The check: does anything go on beyond e's far end?
        const std::uint32_t far = farEnd(e, direction);
        const ValueReads& beyond = reads.edgesOf(far);
        const bool endBranch = beyond.edgeCount == 0;
        if (endBranch) {
            report(beyond.firstError);
            trace.blueLine("not found");
        }
        const TreeTexts& texts = reads.texts();
        line.assign(texts.text(e.from)).append(" - ").append(texts.text(e.to));
        trace.line(line);
        trace.line(flagText(endBranch));
        const bool beyondGathered = edgeKeys.contains(endBranch ? emptyEdge : beyond.edges[0]);
        trace.line(flagText(beyondGathered));

        if (!beyondGathered && !endBranch && (limits.steps <= 0 || depth < limits.steps) && !steppedInto.test(far))
            enterStep(far, depth + 1);
    }
    tree.texts = std::move(reads.texts());
    return tree;
}

AddressTree addressTree(const ChainStore& store, std::string_view address, TreeDirection direction,
                        TreeLimits limits) {
    const CompactTree tree = compactTree(store, address, direction, limits);
    return AddressTree{tree.network(), tree.truncated};
}

NetworkModel addressTree(const ChainStore& store, std::string_view address) {
    return addressTree(store, address, TreeDirection::Upstream, TreeLimits{}).network;
}

}  // namespace chainflow
