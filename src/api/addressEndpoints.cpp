// The address graph endpoints: the upstream and the downstream tree of one
// address, each as a network and as Sankey diagram data.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <functional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "analysis/addressTree.hpp"
#include "analysis/timeOrderedTrace.hpp"
#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/queryParameter.hpp"
#include "base/log.hpp"
#include "base/runAtOnce.hpp"
#include "analysis/sankey.hpp"
#include "api/serverRoutes.hpp"
#include "api/timeOrder.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kNotValidAddress = "not valid address\n";

// Sent, with the limit as its value, only on a tree that maxTreeEdges cut
// short, so every other answer stays as it was.
constexpr std::string_view kTruncatedHeader = "X-Tree-Truncated";

// The path variable, already percent-decoded: "%75ndefined" arrives as "undefined".
bool isUndefined(std::string_view address) { return address == "undefined"; }

// The value of the first "steps" parameter of the query when it is a positive
// integer (digits only; one too large for a machine word counts as the
// largest); 0, no limit, otherwise.
std::int64_t stepsParameter(const Request& r) {
    const auto text = firstParameter(r.parsedTarget().rawQuery, "steps");
    const auto n = text ? digitsValue(*text, std::numeric_limits<std::int64_t>::max()) : std::nullopt;
    return n ? static_cast<std::int64_t>(*n) : 0;
}

// The tree the request asks for, or nothing after "not valid address".
bool treeFor(const ApiContext& api, Response& w, const Request& r, TreeDirection direction, CompactTree& tree) {
    if (ipFilter(api.clients, w, r)) return false;
    const std::string_view address = r.var("address");
    if (isUndefined(address)) {
        w.write(kNotValidAddress);
        return false;
    }
    const TreeLimits limits{.steps = stepsParameter(r), .maxEdges = api.maxTreeEdges};
    tree = timeOrderAsked(r.parsedTarget().rawQuery) ? timeOrderedTree(*api.store, address, direction, limits)
                                                     : compactTree(*api.store, address, direction, limits);
    if (tree.truncated) {
        w.setHeader(kTruncatedHeader, std::to_string(api.maxTreeEdges));
        w.setHeader("Access-Control-Expose-Headers", kTruncatedHeader);
    }
    return true;
}

// The text JsonWriter gives a Record, written from its compact form: the
// members' names come from Record::fields(), their values from `compact`'s
// text(), number() and integer().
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
        if constexpr (std::is_same_v<T, std::string>) appendJsonText(out, texts.text(compact.text(member)));
        else if constexpr (std::is_same_v<T, double>) appendJsonNumber(out, compact.number(member), error);
        else appendJsonInteger(out, static_cast<std::int64_t>(compact.integer(member)));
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

// jsonBody(tree.network()), without building it.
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

// jsonBody(sankeyOf(tree.network())), without building it.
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

void networkAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    CompactTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    w.write(networkBody(tree));
}

void sankeyAnswer(const ApiContext& api, Response& w, const Request& r, TreeDirection direction) {
    CompactTree tree;
    if (!treeFor(api, w, r, direction, tree)) return;
    const bool quiet = timeOrderAsked(r.parsedTarget().rawQuery);  // time-ordered answers print nothing
    if (!quiet) consoleLine("network generated");
    const CompactSankey sankey = sankeyOf(tree);
    if (!quiet) consoleLine("Sankey generated");
    w.write(sankeyBody(tree.texts, sankey));
}

}  // namespace

void AddressNetwork(const ApiContext& api, Response& w, const Request& r) {
    networkAnswer(api, w, r, TreeDirection::Upstream);
}

void AddressSankey(const ApiContext& api, Response& w, const Request& r) {
    sankeyAnswer(api, w, r, TreeDirection::Upstream);
}

void AddressDownstream(const ApiContext& api, Response& w, const Request& r) {
    networkAnswer(api, w, r, TreeDirection::Downstream);
}

void AddressDownstreamSankey(const ApiContext& api, Response& w, const Request& r) {
    sankeyAnswer(api, w, r, TreeDirection::Downstream);
}

}  // namespace chainflow
