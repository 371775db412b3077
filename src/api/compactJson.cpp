#include "api/compactJson.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json.hpp"
#include "base/errors.hpp"
#include "base/runAtOnce.hpp"
#include "store/models.hpp"

namespace chainflow {

namespace {

// The text JsonWriter gives a Record, written from its compact form: the
// members' names come from Record::fields(), their values from `compact`'s
// field(), a text as a number of `texts`.
template <class Record>
class CompactJson {
public:
    CompactJson() {
        std::apply([&](const auto&... f) { (addName(f.jsonName), ...); }, Record::fields());
    }

    template <class Compact>
    void append(std::string& out, const TreeTexts& texts, const Compact& compact, Error& error) const {
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (appendMember(out, names_[i++], texts, compact, f.member, error), ...); },
                   Record::fields());
        out += '}';
    }

private:
    void addName(std::string_view name) {
        std::string text = names_.empty() ? "{" : ",";
        appendJsonText(text, name);
        text += ':';
        names_.push_back(std::move(text));
    }

    template <class Compact, class T>
    static void appendMember(std::string& out, const std::string& name, const TreeTexts& texts,
                             const Compact& compact, T Record::*member, Error& error) {
        out += name;
        if constexpr (std::is_same_v<T, std::string>) appendJsonText(out, texts.text(compact.field(member)));
        else if constexpr (std::is_same_v<T, double>) appendJsonNumber(out, compact.field(member), error);
        else appendJsonInteger(out, static_cast<std::int64_t>(compact.field(member)));
    }

    std::vector<std::string> names_;  // each with what comes before it: {"id": then ,"label": and on
};

// A list at least this long is written in pieces at once, on threads of
// their own, and the pieces joined.
constexpr std::size_t kElementsPerPiece = 8192;
constexpr std::size_t kMostPieces = 4;

// The JSON text of a list, or null when `absent`. `error` is the first error
// in the order of the elements, as a JsonWriter records it.
template <class Record, class Compact>
void appendList(std::string& out, const TreeTexts& texts, const std::vector<Compact>& list, bool absent,
                Error& error) {
    static const CompactJson<Record> json;
    if (absent) {
        out += "null";
        return;
    }
    auto write = [&](std::string& to, std::size_t begin, std::size_t end, Error& failed) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i > 0) to += ',';
            json.append(to, texts, list[i], failed);
        }
    };
    out += '[';
    const std::size_t pieces = std::clamp<std::size_t>(list.size() / kElementsPerPiece, 1, kMostPieces);
    if (pieces == 1) {
        write(out, 0, list.size(), error);
    } else {
        const std::size_t each = (list.size() + pieces - 1) / pieces;
        std::vector<std::string> parts(pieces);
        std::vector<Error> errors(pieces);
        std::vector<std::function<void()>> jobs;
        jobs.emplace_back([&] { write(out, 0, each, errors[0]); });
        for (std::size_t p = 1; p < pieces; ++p)
            jobs.emplace_back([&, p] { write(parts[p], p * each, std::min(list.size(), (p + 1) * each), errors[p]); });
        runAtOnce(jobs);
        for (std::size_t p = 1; p < pieces; ++p) out += parts[p];
        for (Error& e : errors)
            if (error.ok() && !e.ok()) error = std::move(e);
    }
    out += ']';
}

// `"name":` of field I of Record, with what comes before it.
template <class Record, std::size_t I>
std::string memberOpening() {
    std::string text = I == 0 ? "{" : ",";
    appendJsonText(text, std::get<I>(Record::fields()).jsonName);
    text += ':';
    return text;
}

// The body jsonBody gives for `text`: the text and a line end, or the line end
// alone after `error`.
std::string bodyOf(std::string text, const Error& error) {
    if (!check(error)) return "\n";
    text += '\n';
    return text;
}

}  // namespace

std::string networkBody(const CompactTree& tree) {
    std::string out;
    out.reserve(tree.nodes.size() * 420 + tree.edges.size() * 260 + 64);
    Error error;
    out += memberOpening<NetworkModel, 0>();
    appendList<NodeModel>(out, tree.texts, tree.nodes, tree.nodes.empty(), error);
    out += memberOpening<NetworkModel, 1>();
    appendList<EdgeModel>(out, tree.texts, tree.edges, tree.edges.empty(), error);
    out += '}';
    return bodyOf(std::move(out), error);
}

std::string sankeyBody(const TreeTexts& texts, const CompactSankey& sankey) {
    std::string out;
    out.reserve(sankey.nodes.size() * 100 + sankey.links.size() * 60 + 64);
    Error error;
    out += memberOpening<SankeyModel, 0>();
    appendList<SankeyNodeModel>(out, texts, sankey.nodes, sankey.nodes.empty(), error);
    out += memberOpening<SankeyModel, 1>();
    appendList<SankeyLinkModel>(out, texts, sankey.links, sankey.links.empty(), error);
    out += '}';
    return bodyOf(std::move(out), error);
}

}  // namespace chainflow
