/*
 * Compiles a query document into a tree of nodes and tests documents against it.
 * compileConjunction handles one level of the query and its logical operators, compileField and
 * compileOperators add the leaves for a path, and foldClauses then shrinks a level with many
 * clauses on one path. matchNode evaluates the tree recursively, using visitPath to reach values,
 * while equalities, bounds and disjunctions read conditions out of the same tree. Operands keep
 * pointing into the compiled query document, so its bytes must outlive the Filter.
 */
#include "filter.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "valueOrder.hpp"

namespace docstore {
namespace {

// hashMembers and the lookup in matchNode must use the same seed, or members of a long list would
// not be found.
constexpr std::uint64_t kInSeed = 0x51ab1e5eedULL;
// Serves two purposes: lists longer than this are hashed, and groups of clauses larger than this
// are folded. Both start at nine.
constexpr std::size_t kHashedInThreshold = 8;

bool startsWithDollar(std::string_view s) { return !s.empty() && s[0] == '$'; }

// The first key alone decides: {$gt: 1, a: 2} is taken as operators and then fails on "a", while
// {a: 2, $gt: 1} is a literal document to compare with. An empty document is a literal too.
bool firstKeyIsOperator(const bson_value_t& v) {
    if (v.value_type != BSON_TYPE_DOCUMENT) return false;
    bson_iter_t it;
    return iterInit(&it, viewOf(v)) && bson_iter_next(&it) && startsWithDollar(iterKey(&it));
}

bool isNaN(const bson_value_t& v) {
    return (v.value_type == BSON_TYPE_DOUBLE || v.value_type == BSON_TYPE_DECIMAL128) && std::isnan(numericValue(v));
}

Error notImplemented(std::string_view op) {
    return makeError(ErrorCode::NotImplemented, "docstore does not support the query operator " + std::string{op});
}

// Separates operators that are known but not supported from misspelt ones: the former answer
// NotImplemented, the latter BadValue.
bool isUnsupportedFieldOperator(std::string_view op) {
    static constexpr std::string_view known[] = {
        "$regex",       "$options",      "$type",        "$size",        "$all",        "$elemMatch",
        "$mod",         "$bitsAllSet",   "$bitsAllClear", "$bitsAnySet", "$bitsAnyClear", "$geoWithin",
        "$geoIntersects", "$near",       "$nearSphere",  "$within",      "$box",        "$center",
        "$centerSphere", "$polygon",     "$maxDistance", "$minDistance", "$geometry",   "$uniqueDocs",
        "$_internalSchemaType"};
    return std::find(std::begin(known), std::end(known), op) != std::end(known);
}

bool isUnsupportedTopOperator(std::string_view op) {
    static constexpr std::string_view known[] = {"$expr", "$where", "$text", "$jsonSchema",
                                                 "$sampleRate", "$alwaysTrue", "$alwaysFalse", "$atomic",
                                                 "$isolated"};
    return std::find(std::begin(known), std::end(known), op) != std::end(known);
}

}  // namespace

Error Filter::compile(DocView filter, Filter& out) {
    // Starting from a fresh root allows a Filter to be compiled again. After an error the tree
    // holds just the clauses read before the failure, so it must not be used for matching.
    out.root_ = Node{};
    return compileConjunction(filter, out.root_, 0);
}

Error Filter::compileConjunction(DocView doc, Node& out, int depth) {
    out.op = Op::And;
    // The root has depth 0 and each layer of $and, $or or $nor adds one, so 100 layers pass and
    // the 101st is refused. This bounds the recursion of this method.
    if (depth > 100) return makeError(ErrorCode::BadValue, "query nests $and/$or/$nor too deeply");
    bson_iter_t it;
    if (!iterInit(&it, doc)) return makeError(ErrorCode::InvalidBSON, "invalid filter document");
    while (bson_iter_next(&it)) {
        const std::string_view key = iterKey(&it);
        const bson_value_t value = *bson_iter_value(&it);
        // Clauses of one level become siblings under an And node, so {a: 1, b: 2} requires both.
        if (!startsWithDollar(key)) {
            if (Error e = compileField(key, value, out); !e.ok()) return e;
            continue;
        }
        if (key == "$and" || key == "$or" || key == "$nor") {
            if (value.value_type != BSON_TYPE_ARRAY)
                return makeError(ErrorCode::BadValue, std::string{key} + " must be an array");
            Node logical;
            logical.op = key == "$and" ? Op::And : (key == "$or" ? Op::Or : Op::Nor);
            bson_iter_t el;
            iterInit(&el, viewOf(value));
            while (bson_iter_next(&el)) {
                if (!BSON_ITER_HOLDS_DOCUMENT(&el))
                    return makeError(ErrorCode::BadValue, "$or/$and/$nor entries need to be full objects");
                const bson_value_t sub = *bson_iter_value(&el);
                // An entry becomes an And node even when it has a single clause. leafOf in
                // foldClauses and collectEqualities depend on this shape.
                Node child;
                if (Error e = compileConjunction(viewOf(sub), child, depth + 1); !e.ok()) return e;
                logical.children.push_back(std::move(child));
            }
            if (logical.children.empty())
                return makeError(ErrorCode::BadValue, "$and/$or/$nor must be a nonempty array");
            foldClauses(logical);
            // Nine branches {a: 1} to {a: 9} fold into a single $in, and placing that directly in
            // the conjunction lets equalities find it, since it does not look inside an Or. A $nor
            // with one branch must keep its node, because the node carries the negation.
            if (logical.op == Op::Or && logical.children.size() == 1)
                out.children.push_back(std::move(logical.children[0]));  // one branch left: it is the condition
            else
                out.children.push_back(std::move(logical));
        } else if (key == "$comment") {
            continue;
        } else if (isUnsupportedTopOperator(key)) {
            return notImplemented(key);
        } else {
            return makeError(ErrorCode::BadValue,
                             "unknown top level operator: " + std::string{key} +
                                 ". If you have a field name that starts with a '$' symbol, consider using "
                                 "$getField or $setField.");
        }
    }
    // Runs once the level is complete; nested levels have been folded by their own calls.
    foldClauses(out);
    return Error::none();
}

// Builds pairs of hash and position in `values`, sorted so that matchNode can search them by hash.
// An empty `hashed` tells matchNode to compare the members one by one. The positions tie the two
// lists together, so `values` must not be reordered or changed afterwards without calling this
// again.
void Filter::hashMembers(Node& n) {
    n.hashed.clear();
    if (n.values.size() <= kHashedInThreshold) return;
    for (std::uint32_t i = 0; i < n.values.size(); ++i) n.hashed.emplace_back(hashValue(n.values[i], kInSeed), i);
    std::sort(n.hashed.begin(), n.hashed.end());
}

// Many clauses on one path become one hashed membership test, so that they
// cost one lookup per value reached rather than one comparison per clause:
// under $or and $nor, branches {p: v} (or {p: {$in: [...]}}) merge into one
// $in; in a conjunction, {p: {$ne: v}} clauses merge into one $nin and
// repeated {p: v} clauses are kept once.
void Filter::foldClauses(Node& n) {
    const bool disjunction = n.op == Op::Or || n.op == Op::Nor;
    if (n.op != Op::And && !disjunction) return;
    // The single leaf a child stands for, when it can take part.
    auto leafOf = [&](Node& child) -> Node* {
        Node* leaf = &child;
        // Looks through an And that wraps a single clause. A branch such as {a: 1, b: 2} cannot
        // take part, because its two conditions must hold together and would be torn apart by a
        // merge on one path.
        if (child.op == Op::And) {
            if (child.children.size() != 1) return nullptr;
            leaf = &child.children[0];
        }
        if (disjunction) {
            if (child.op != Op::And) return nullptr;
            return leaf->op == Op::Eq || leaf->op == Op::In ? leaf : nullptr;
        }
        return leaf->op == Op::Eq || leaf->op == Op::Ne ? leaf : nullptr;
    };
    struct Group {
        std::vector<std::size_t> members;  // positions in n.children, ascending
    };
    std::vector<Group> groups;
    std::vector<int> groupOf(n.children.size(), -1);
    {
        std::vector<std::pair<std::pair<std::string, Op>, std::size_t>> all;  // ((path, kind), position)
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            Node* leaf = leafOf(n.children[i]);
            if (!leaf) continue;
            // Under $or and $nor an equality is an $in with one member, so both go into the same
            // group. In a conjunction Eq and Ne have opposite meanings and stay in separate groups
            // even on the same path.
            const Op kind = disjunction ? Op::In : leaf->op;
            all.push_back({{leaf->path.dotted, kind}, i});
        }
        // With eight candidates or fewer no group can exceed the threshold, so small queries skip
        // the sorting.
        if (all.size() <= kHashedInThreshold) return;
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // After the sort, clauses with the same path and kind are neighbours, and a change of key
        // starts the next group.
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (k == 0 || all[k].first != all[k - 1].first) groups.push_back({});
            groups.back().members.push_back(all[k].second);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // Ascending order makes front() the group's earliest child, whose place the merged
            // clause takes.
            std::sort(groups[g].members.begin(), groups[g].members.end());
            // Members of a small group keep -1 in groupOf and are carried over unchanged below.
            if (groups[g].members.size() <= kHashedInThreshold) continue;
            for (std::size_t m : groups[g].members) groupOf[m] = static_cast<int>(g);
        }
    }
    std::vector<Node> children;
    children.reserve(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (groupOf[i] < 0) {
            children.push_back(std::move(n.children[i]));
            continue;
        }
        const Group& g = groups[static_cast<std::size_t>(groupOf[i])];
        if (g.members.front() != i) continue;  // folded into the group's first member
        Node merged;
        Node* first = leafOf(n.children[i]);
        merged.path = first->path;
        merged.op = disjunction ? Op::In : first->op == Op::Ne ? Op::Nin : Op::Eq;
        std::vector<bson_value_t> values;
        auto addValue = [&](const bson_value_t& v) { values.push_back(v); };
        // Only children outside a folded group are moved out of n.children, so the members are
        // still intact here, including those at later positions.
        for (std::size_t m : g.members) {
            Node* leaf = leafOf(n.children[m]);
            if (leaf->op == Op::In)
                for (const bson_value_t& v : leaf->values) addValue(v);
            else
                addValue(leaf->operand);
        }
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
        order.reserve(values.size());
        for (std::uint32_t k = 0; k < values.size(); ++k) order.emplace_back(hashValue(values[k], kInSeed), k);
        std::sort(order.begin(), order.end());
        // Distinct values only, found by hash; of equal ones the earliest stays.
        std::vector<bool> keep(values.size(), true);
        for (std::size_t a = 0; a < order.size(); ++a) {
            if (!keep[order[a].second]) continue;
            // Different values may share a hash, so valuesEqual has the last word. Comparing only
            // within a run of equal hashes avoids testing each pair of values.
            for (std::size_t b = a + 1; b < order.size() && order[b].first == order[a].first; ++b)
                if (keep[order[b].second] && valuesEqual(values[order[a].second], values[order[b].second]))
                    keep[order[b].second] = false;
        }
        for (std::uint32_t k = 0; k < values.size(); ++k) {
            if (!keep[k]) continue;
            // Must be carried over: for a missing field matchNode looks at this flag and not at
            // the values, so without it nine {a: {$ne: null}} and similar clauses would start to
            // accept documents without `a`.
            if (values[k].value_type == BSON_TYPE_NULL) merged.hasNull = true;
            merged.values.push_back(values[k]);
        }
        // Two equalities on one path can hold at once, as {a: 1} and {a: 2} both do for {a: [1,
        // 2]}. Turning them into an $in would accept a document that satisfies just one, so here
        // only repeats are dropped.
        if (merged.op == Op::Eq) {
            // A conjunction of equalities: each distinct value stays one clause.
            for (const bson_value_t& v : merged.values) {
                Node eq;
                eq.op = Op::Eq;
                eq.path = merged.path;
                eq.operand = v;
                children.push_back(std::move(eq));
            }
            continue;
        }
        // Comes after the removal of repeats, so the list may have become short: nine copies of
        // one value leave a single member and no hash table.
        hashMembers(merged);
        // The merged leaf is wrapped in an And like the branches it replaces. collectEqualities
        // reads the children of a branch, so a bare leaf would look like a branch without
        // equalities.
        if (disjunction) {
            Node branch;
            branch.op = Op::And;
            branch.children.push_back(std::move(merged));
            children.push_back(std::move(branch));
        } else {
            children.push_back(std::move(merged));
        }
    }
    n.children = std::move(children);
}

Error Filter::compileField(std::string_view path, const bson_value_t& value, Node& parent) {
    FieldPath fp = makeFieldPath(path);
    if (fp.parts.size() > kMaxPathComponents)
        return makeError(ErrorCode::BadValue, "field path has too many components");
    // The operators are added straight to the parent, so {a: {$gt: 1, $lt: 5}} gives two sibling
    // clauses that must both hold.
    if (firstKeyIsOperator(value)) return compileOperators(fp, viewOf(value), parent.children);
    if (value.value_type == BSON_TYPE_REGEX) return notImplemented("$regex");
    // Whatever is left is an equality, including one with a whole array or embedded document.
    Node n;
    n.op = Op::Eq;
    n.path = std::move(fp);
    n.operand = value;
    parent.children.push_back(std::move(n));
    return Error::none();
}

// Appends one node per operator to `out`, which is either the enclosing conjunction or, for $not,
// the children of the NotField node. The caller has to read those nodes as joined by "and".
Error Filter::compileOperators(const FieldPath& path, DocView ops, std::vector<Node>& out) {
    bson_iter_t it;
    iterInit(&it, ops);
    while (bson_iter_next(&it)) {
        const std::string_view op = iterKey(&it);
        const bson_value_t v = *bson_iter_value(&it);
        Node n;
        n.path = path;
        n.operand = v;
        if (op == "$eq") {
            n.op = Op::Eq;
        } else if (op == "$ne") {
            if (v.value_type == BSON_TYPE_REGEX)
                return makeError(ErrorCode::BadValue, "Can't have regex as arg to $ne.");
            n.op = Op::Ne;
        } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
            if (v.value_type == BSON_TYPE_REGEX)
                return makeError(ErrorCode::BadValue, "Can't have RegEx as arg to predicate over field '" + path.dotted + "'.");
            n.op = op == "$gt" ? Op::Gt : op == "$gte" ? Op::Gte : op == "$lt" ? Op::Lt : Op::Lte;
        } else if (op == "$in" || op == "$nin") {
            if (v.value_type != BSON_TYPE_ARRAY)
                return makeError(ErrorCode::BadValue, std::string{op} + " needs an array");
            n.op = op == "$in" ? Op::In : Op::Nin;
            bson_iter_t el;
            iterInit(&el, viewOf(v));
            while (bson_iter_next(&el)) {
                const bson_value_t member = *bson_iter_value(&el);
                if (member.value_type == BSON_TYPE_REGEX) return notImplemented("$regex");
                // Without this check a member such as {$gt: 1} would silently be compared as a
                // literal document.
                if (firstKeyIsOperator(member))
                    return makeError(ErrorCode::BadValue, "cannot nest $ under " + std::string{op});
                // Recorded while reading the list so that matchNode can answer for a missing field
                // without searching the members.
                if (member.value_type == BSON_TYPE_NULL) n.hasNull = true;
                n.values.push_back(member);
            }
            hashMembers(n);
        } else if (op == "$exists") {
            n.op = Op::Exists;
            n.exists = isTruthy(&it);
        } else if (op == "$not") {
            if (v.value_type == BSON_TYPE_REGEX) return notImplemented("$regex");
            if (v.value_type != BSON_TYPE_DOCUMENT)
                return makeError(ErrorCode::BadValue, "$not needs a regex or a document");
            bson_iter_t sub;
            iterInit(&sub, viewOf(v));
            if (!bson_iter_next(&sub)) return makeError(ErrorCode::BadValue, "$not cannot be empty");
            n.op = Op::NotField;
            // The operators inside $not apply to the same path, so they are compiled with it into
            // this node's own children.
            if (Error e = compileOperators(path, viewOf(v), n.children); !e.ok()) return e;
        } else if (isUnsupportedFieldOperator(op)) {
            return notImplemented(op);
        } else {
            return makeError(ErrorCode::BadValue, "unknown operator: " + std::string{op});
        }
        out.push_back(std::move(n));
    }
    return Error::none();
}

bool Filter::matches(DocView doc) const { return matchNode(root_, doc); }

// Evaluates a node and stops as soon as the outcome is settled. For leaves the callback given to
// visitPath returns true to end the walk, and visitPath returns whether that happened, so one
// fitting value is enough.
bool Filter::matchNode(const Node& n, DocView doc) {
    switch (n.op) {
        case Op::And:
            // A conjunction without children is true, which is how an empty filter matches all
            // documents.
            for (const Node& c : n.children)
                if (!matchNode(c, doc)) return false;
            return true;
        case Op::Or:
            for (const Node& c : n.children)
                if (matchNode(c, doc)) return true;
            return false;
        case Op::Nor:
            for (const Node& c : n.children)
                if (matchNode(c, doc)) return false;
            return true;
        case Op::NotField:
            // True as soon as one inner condition fails. {a: {$not: {$gt: 1}}} therefore also
            // matches a document without `a`, where $gt finds nothing to compare.
            for (const Node& c : n.children)
                if (!matchNode(c, doc)) return true;
            return false;
        case Op::Eq:
        case Op::Ne: {
            // Equality with null also accepts a branch of the path that found nothing. $ne negates
            // the outcome of the whole walk, not of single values: {a: {$ne: 1}} rejects {a: [1,
            // 2]} because one element equals 1.
            const bool wantNull = n.operand.value_type == BSON_TYPE_NULL;
            const bool found = visitPath(doc, n.path, [&](Reach r, const bson_value_t* x) {
                if (r == Reach::Missing) return wantNull;
                return valuesEqual(*x, n.operand);
            });
            return n.op == Op::Eq ? found : !found;
        }
        case Op::In:
        case Op::Nin: {
            const bool found = visitPath(doc, n.path, [&](Reach r, const bson_value_t* x) {
                if (r == Reach::Missing) return n.hasNull;
                if (!n.hashed.empty()) {
                    const std::uint64_t h = hashValue(*x, kInSeed);
                    // Position 0 is the smallest second half a pair can have, so the search lands
                    // on the first entry with this hash. The loop then goes through all entries
                    // that share it, as a hash match alone does not prove equality.
                    auto at = std::lower_bound(n.hashed.begin(), n.hashed.end(), std::make_pair(h, std::uint32_t{0}));
                    for (; at != n.hashed.end() && at->first == h; ++at)
                        if (valuesEqual(*x, n.values[at->second])) return true;
                    return false;
                }
                for (const bson_value_t& m : n.values)
                    if (valuesEqual(*x, m)) return true;
                return false;
            });
            return n.op == Op::In ? found : !found;
        }
        case Op::Exists: {
            // An empty array still counts as existing, since visitPath reports the array itself
            // before its elements.
            const bool found = visitPath(doc, n.path, [](Reach r, const bson_value_t*) { return r != Reach::Missing; });
            return found == n.exists;
        }
        case Op::Gt:
        case Op::Gte:
        case Op::Lt:
        case Op::Lte: {
            const bson_type_t ot = n.operand.value_type;
            const bool inclusive = n.op == Op::Gte || n.op == Op::Lte;
            const bool operandNaN = isNaN(n.operand);
            // Each range clause walks the path by itself, so different array elements may satisfy
            // different clauses: {a: {$gt: 5, $lt: 3}} matches {a: [1, 9]}.
            return visitPath(doc, n.path, [&](Reach r, const bson_value_t* x) {
                // A missing value passes only for $gte and $lte with null, the range operators
                // that include equality.
                if (r == Reach::Missing) return inclusive && ot == BSON_TYPE_NULL;
                // MinKey and MaxKey as operands reach across types, so they are handled before the
                // rank check, which would reject values of other types. $gt with MinKey accepts
                // any present value except MinKey itself, and $gte accepts that one too.
                if (ot == BSON_TYPE_MINKEY && (n.op == Op::Gt || n.op == Op::Gte))
                    return n.op == Op::Gte || x->value_type != BSON_TYPE_MINKEY;
                if (ot == BSON_TYPE_MAXKEY && (n.op == Op::Lt || n.op == Op::Lte))
                    return n.op == Op::Lte || x->value_type != BSON_TYPE_MAXKEY;
                // Ranges compare within one rank; a value of another rank fails whichever operator
                // is used, rather than counting as larger or smaller.
                if (canonicalRank(x->value_type) != canonicalRank(ot)) return false;
                // NaN is settled before compareValues: it matches only NaN, and only under $gte or
                // $lte.
                if (operandNaN || isNaN(*x)) return inclusive && operandNaN && isNaN(*x);
                const int c = compareValues(*x, n.operand);
                switch (n.op) {
                    case Op::Gt: return c > 0;
                    case Op::Gte: return c >= 0;
                    case Op::Lt: return c < 0;
                    default: return c <= 0;
                }
            });
        }
    }
    return false;
}

// Lists equality conditions that a matching document has to meet. The list can leave out other
// parts of the filter, so meeting it does not replace a call to matches. The path pointers lead
// into this Filter's tree and end with it or with the next compile into it.
std::vector<Filter::Equality> Filter::equalities() const {
    std::vector<Equality> out;
    collectEqualities(root_, out);
    return out;
}

// Descends through And nodes alone, because a condition below $or, $nor or $not need not hold for
// a matching document.
void Filter::collectEqualities(const Node& n, std::vector<Equality>& out) {
    // One unusable member disqualifies a whole $in: listing only the others would hide documents
    // that match through the member left out.
    auto usable = [](const bson_value_t& v) {
        return v.value_type != BSON_TYPE_ARRAY && v.value_type != BSON_TYPE_REGEX;
    };
    for (const Node& c : n.children) {
        if (c.op == Op::And) {
            collectEqualities(c, out);
        } else if (c.op == Op::Eq && usable(c.operand)) {
            out.push_back(Equality{&c.path, {c.operand}});
        } else if (c.op == Op::In && !c.values.empty() &&
                   std::all_of(c.values.begin(), c.values.end(), usable)) {
            out.push_back(Equality{&c.path, c.values});
        }
    }
}

std::vector<Filter::Bound> Filter::bounds() const {
    std::vector<Bound> out;
    collectBounds(root_, out);
    return out;
}

// Collects range conditions from nested conjunctions; the first flag marks a lower bound and the
// second an inclusive one. {a: {$gte: 1, $lt: 5}} yields (true, true, 1) and (false, false, 5).
// When `a` holds an array, different elements may meet the two bounds, so they cannot simply be
// joined into one interval.
void Filter::collectBounds(const Node& n, std::vector<Bound>& out) {
    for (const Node& c : n.children) {
        switch (c.op) {
            case Op::And: collectBounds(c, out); break;
            case Op::Gt: out.push_back(Bound{&c.path, true, false, c.operand}); break;
            case Op::Gte: out.push_back(Bound{&c.path, true, true, c.operand}); break;
            case Op::Lt: out.push_back(Bound{&c.path, false, false, c.operand}); break;
            case Op::Lte: out.push_back(Bound{&c.path, false, true, c.operand}); break;
            default: break;
        }
    }
}

// The outer list has an entry for each $or reached through conjunctions, the next level one per
// branch, and the innermost the equalities of that branch. A $or nested inside a branch is not
// listed.
std::vector<std::vector<std::vector<Filter::Equality>>> Filter::disjunctions() const {
    std::vector<std::vector<std::vector<Equality>>> out;
    collectDisjunctions(root_, out);
    return out;
}

void Filter::collectDisjunctions(const Node& n, std::vector<std::vector<std::vector<Equality>>>& out) {
    for (const Node& c : n.children) {
        if (c.op == Op::And) {
            collectDisjunctions(c, out);
        } else if (c.op == Op::Or) {
            std::vector<std::vector<Equality>> branches;
            for (const Node& branch : c.children) {
                // The entry is added before it is known whether the branch has equalities. {$or:
                // [{a: 1}, {b: {$gt: 2}}]} gives one list for a = 1 and one empty list, so a
                // caller can see that the second branch is not described by equalities.
                branches.emplace_back();
                collectEqualities(branch, branches.back());
            }
            out.push_back(std::move(branches));
        }
    }
}

}  // namespace docstore
