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
        if (at != TreeTexts::kNone && values_[at].level < edgeLevelsRead_) return values_[at];
        if (edgeLevelsRead_ < levelStart_.size()) readLevel(edgeLevelsRead_++);
        else addToNewLevel(value);  // not reachable from the address: a level of its own
    }
}

void GraphReads::add(std::uint32_t value, std::size_t level) {
    if (indexOfText_.size() <= value) indexOfText_.resize(texts_.size(), TreeTexts::kNone);
    indexOfText_[value] = static_cast<std::uint32_t>(values_.size());
    values_.emplace_back();
    values_.back().value = value;
    values_.back().level = level;
}

void GraphReads::addToNewLevel(std::uint32_t value) {
    levelStart_.push_back(values_.size());
    add(value, levelStart_.size() - 1);
}

// The texts of the values from `begin` to `end`.
std::vector<std::string> GraphReads::textsOf(std::size_t begin, std::size_t end) const {
    std::vector<std::string> out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) out.emplace_back(texts_.text(values_[i].value));
    return out;
}

// The index in values_ of `text` when it is a value of `level`, or kNone.
std::uint32_t GraphReads::inLevel(std::string_view text, std::size_t level) const {
    const std::uint32_t at = indexOf(texts_.find(text));
    return at != TreeTexts::kNone && values_[at].level == level ? at : TreeTexts::kNone;
}

// Reads the edges and the nodes of the values of `level`.
void GraphReads::readLevel(std::size_t level) {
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

void GraphReads::takeEdges(std::size_t level, const char* key, const std::vector<PieceRead<EdgeViews>>& pieces) {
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
                if (parsed.error.ok()) edge = internTexts<EdgeModel, TreeEdge>(parsed.record, recent);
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

void GraphReads::takeNodes(std::size_t level, const std::vector<PieceRead<NodeViews>>& pieces) {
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
    for (std::size_t i = begin; i < end; ++i) {
        ValueReads& reads = values_[i];
        if (!pending(reads)) continue;
        reads.nodeRead = ValueReads::NodeRead::Failed;
        reads.nodeError = failure.ok() ? Error::notFound() : failure;
    }
}

}  // namespace chainflow
