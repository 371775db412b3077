#include "analysis/graphReads.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/runAtOnce.hpp"
#include "store/bsonRecord.hpp"
#include "store/documentStore.hpp"

namespace chainflow {

namespace {

// The stored key that names a step's value on the edges the step reads.
const char* stepKey(TreeDirection direction) { return direction == TreeDirection::Upstream ? "to" : "from"; }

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

// Reads `doc` as fromBson reads a Record, with the same errors, into `views`,
// whose texts then point into the document's bytes.
template <class Record, class Views>
Error readViews(const bson_t* doc, Views& views) {
    return bsonrecord::readFields<Record>(doc, [&](const bson_iter_t* it, std::string_view key, const auto& f) {
        return bsonrecord::readValue(it, key, views.field(f.member));
    });
}

// `views` with each text numbered by `intern`, field by field.
template <class Record, class Compact, class Views>
Compact internTexts(const Views& views, RecentTexts& intern) {
    Compact compact;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using T = std::remove_reference_t<decltype(std::declval<Record&>().*(field.member))>;
                if constexpr (std::is_same_v<T, std::string>)
                    compact.field(field.member) = intern(views.field(field.member));
                else
                    compact.field(field.member) = views.field(field.member);
            };
            (one(f), ...);
        },
        Record::fields());
    return compact;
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

}  // namespace

// The documents of one findIn, copied out of the driver's buffers and parsed
// by the thread that read them, for the walk's thread to look at.
template <class Views>
struct GraphReads::PieceRead {
    std::string docs;  // the documents back to back, in the order received
    std::vector<ParsedDoc<Views>> parsed;
    Error error;  // the failure that ended the read
};

namespace {

template <class Record, class Views>
void readPiece(const Collection& collection, const char* key, const std::vector<std::string>& values,
               GraphReads::PieceRead<Views>& piece) {
    if (values.empty()) return;
    piece.error = collection.store->findIn(collection.name, key, values, [&](DocumentStore::Found found) {
        piece.docs.append(reinterpret_cast<const char*>(bson_get_data(found.doc)), found.doc->len);
        return Error{};
    });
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
        parsed.error = readViews<Record>(&doc, parsed.record);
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
Error visitPieces(const std::vector<GraphReads::PieceRead<Views>>& pieces, Visit visit) {
    for (const GraphReads::PieceRead<Views>& piece : pieces) {
        for (const ParsedDoc<Views>& parsed : piece.parsed) visit(parsed);
        if (!piece.error.ok()) return piece.error;
    }
    return {};
}

// `values` in pieces: consecutive runs of about the same size.
std::vector<std::vector<std::string>> piecesOf(std::vector<std::string> values) {
    const std::size_t count =
        std::clamp<std::size_t>(values.size() / GraphReads::kValuesPerPiece, 1, GraphReads::kMostPieces);
    std::vector<std::vector<std::string>> pieces(count);
    const std::size_t each = (values.size() + count - 1) / count;
    for (std::size_t i = 0; i < values.size(); ++i) pieces[i / each].push_back(std::move(values[i]));
    return pieces;
}

}  // namespace

GraphReads::GraphReads(const ChainStore& store, TreeDirection direction, std::string_view address)
    : store_(store), direction_(direction) {
    addToNewLevel(texts_.intern(address));
}

const ValueReads& GraphReads::edgesOf(std::uint32_t value) {
    for (;;) {
        const std::uint32_t at = indexOf(value);
        if (at != TreeTexts::kNone && values_[at].edgesEnded) return values_[at];
        if (edgeLevelsRead_ < levels_.size()) readLevel(edgeLevelsRead_++);
        else addToNewLevel(value);  // not reachable from the address: a level of its own
    }
}

std::size_t GraphReads::read(const std::vector<std::uint32_t>& values) {
    std::vector<std::uint32_t> batch;
    batch.reserve(values.size());
    for (const std::uint32_t value : values) {
        if (indexOf(value) == TreeTexts::kNone) addToNewLevel(value);
        const std::uint32_t at = indexOf(value);
        if (values_[at].edgesEnded || slotOf_[at] != TreeTexts::kNone) continue;
        slotOf_[at] = static_cast<std::uint32_t>(batch.size());
        batch.push_back(at);
    }
    readBatch(batch);
    return batch.size();
}

void GraphReads::add(std::uint32_t value, std::size_t level) {
    if (indexOfText_.size() <= value) indexOfText_.resize(texts_.size(), TreeTexts::kNone);
    const auto at = static_cast<std::uint32_t>(values_.size());
    indexOfText_[value] = at;
    values_.emplace_back();
    values_.back().value = value;
    values_.back().level = level;
    slotOf_.push_back(TreeTexts::kNone);
    if (levels_.size() <= level) levels_.resize(level + 1);
    levels_[level].push_back(at);
}

void GraphReads::addToNewLevel(std::uint32_t value) { add(value, levels_.size()); }

// The index in values_ of `text` when it is a value of the batch being read, or kNone.
std::uint32_t GraphReads::inBatch(std::string_view text) const {
    const std::uint32_t at = indexOf(texts_.find(text));
    return at != TreeTexts::kNone && slotOf_[at] != TreeTexts::kNone ? at : TreeTexts::kNone;
}

// Reads the edges and the nodes of the values of `level` not read yet.
void GraphReads::readLevel(std::size_t level) {
    std::vector<std::uint32_t> batch;
    for (const std::uint32_t at : levels_[level]) {
        if (values_[at].edgesEnded) continue;
        slotOf_[at] = static_cast<std::uint32_t>(batch.size());
        batch.push_back(at);
    }
    readBatch(batch);
}

// Reads the edges and the nodes of the values at `batch` (indices in values_,
// none read yet, each with its slot set), and clears their slots.
void GraphReads::readBatch(const std::vector<std::uint32_t>& batch) {
    if (batch.empty()) return;
    const char* key = stepKey(direction_);
    std::vector<std::string> all;
    all.reserve(batch.size());
    for (const std::uint32_t at : batch) all.emplace_back(texts_.text(values_[at].value));
    std::vector<std::vector<std::string>> texts = piecesOf(std::move(all));
    std::vector<PieceRead<EdgeViews>> edgePieces(texts.size());
    std::vector<PieceRead<NodeViews>> nodePieces(texts.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        jobs.emplace_back([&, i] { readPiece<EdgeModel>(store_.edges(), key, texts[i], edgePieces[i]); });
        jobs.emplace_back([&, i] { readPiece<NodeModel>(store_.nodes(), "id", texts[i], nodePieces[i]); });
    }
    if (batch.size() >= kValuesPerPiece) {
        runAtOnce(jobs);
    } else {
        for (const auto& job : jobs) job();
    }
    takeEdges(batch, key, edgePieces);
    takeNodes(batch, nodePieces);
    for (const std::uint32_t at : batch) slotOf_[at] = TreeTexts::kNone;
}

void GraphReads::takeEdges(const std::vector<std::uint32_t>& batch, const char* key,
                           const std::vector<PieceRead<EdgeViews>>& pieces) {
    std::vector<std::pair<std::uint32_t, TreeEdge>> read;  // slot, edge; as received
    RecentTexts recent(texts_);
    const Error failure = visitPieces(pieces, [&](const ParsedDoc<EdgeViews>& parsed) {
        bool decoded = false;
        TreeEdge edge;
        auto matched = [&](std::string_view text) {
            const std::uint32_t at = inBatch(text);
            if (at == TreeTexts::kNone || values_[at].edgesEnded) return;
            ValueReads* reads = &values_[at];
            if (!decoded) {
                recent.remember(text, reads->value);
                if (parsed.error.ok()) edge = internTexts<EdgeModel, TreeEdge>(parsed.record, recent);
                decoded = true;
            }
            if (!reads->firstSeen) {
                reads->firstSeen = true;
                if (!parsed.error.ok()) reads->firstError = parsed.error;
            }
            if (parsed.error.ok()) {
                read.emplace_back(slotOf_[at], edge);
            } else {
                reads->edgesError = parsed.error;
                reads->edgesEnded = true;
            }
        };
        if (parsed.match == ParsedDoc<EdgeViews>::Match::Text) matched(parsed.matched);
        else if (parsed.match == ParsedDoc<EdgeViews>::Match::Other) textsUnder(staticDoc(parsed.bytes).get(), key, matched);
    });

    // The batch's edges by value, each value's in the order received.
    std::vector<std::size_t> starts(batch.size() + 1, 0);
    for (const auto& [slot, edge] : read) ++starts[slot + 1];
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    std::vector<TreeEdge>& edges = batchEdges_.emplace_back(read.size());
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const auto& [slot, edge] : read) edges[next[slot]++] = edge;
    }

    for (std::size_t slot = 0; slot < batch.size(); ++slot) {
        ValueReads& reads = values_[batch[slot]];
        reads.edges = edges.data() + starts[slot];
        reads.edgeCount = starts[slot + 1] - starts[slot];
        if (!failure.ok()) {
            if (!reads.edgesEnded) reads.edgesError = failure;
            if (!reads.firstSeen) reads.firstError = failure;
        }
        reads.edgesEnded = true;
    }
    for (const std::uint32_t at : batch) {
        const std::size_t next = values_[at].level + 1;
        const TreeEdge* valueEdges = values_[at].edges;
        for (std::size_t k = 0; k < values_[at].edgeCount; ++k) {
            const std::uint32_t far = farEnd(valueEdges[k], direction_);
            if (indexOf(far) == TreeTexts::kNone) add(far, next);
        }
    }
}

void GraphReads::takeNodes(const std::vector<std::uint32_t>& batch, const std::vector<PieceRead<NodeViews>>& pieces) {
    const auto pending = [](const ValueReads& reads) { return reads.nodeRead == ValueReads::NodeRead::Pending; };
    RecentTexts recent(texts_);
    const Error failure = visitPieces(pieces, [&](const ParsedDoc<NodeViews>& parsed) {
        auto matched = [&](std::string_view text) {
            const std::uint32_t at = inBatch(text);
            if (at == TreeTexts::kNone || !pending(values_[at])) return;
            ValueReads* reads = &values_[at];
            if (parsed.error.ok()) {
                recent.remember(text, reads->value);
                reads->node = internTexts<NodeModel, TreeNode>(parsed.record, recent);
                reads->nodeRead = ValueReads::NodeRead::Found;
            } else {
                reads->nodeRead = ValueReads::NodeRead::Failed;
                reads->nodeError = parsed.error;
            }
        };
        if (parsed.match == ParsedDoc<NodeViews>::Match::Text) matched(parsed.matched);
        else if (parsed.match == ParsedDoc<NodeViews>::Match::Other) textsUnder(staticDoc(parsed.bytes).get(), "id", matched);
    });
    for (const std::uint32_t at : batch) {
        ValueReads& reads = values_[at];
        if (!pending(reads)) continue;
        reads.nodeRead = ValueReads::NodeRead::Failed;
        reads.nodeError = failure.ok() ? Error::notFound() : failure;
    }
}

}  // namespace chainflow
