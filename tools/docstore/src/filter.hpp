// filter: MongoDB query filters compiled once and matched against documents.
// Supported: implicit equality, $eq $ne $gt $gte $lt $lte $in $nin $exists
// $not, and $and $or $nor. Operators MongoDB knows but docstore does not
// implement get NotImplemented; unknown ones get BadValue as from a server.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"
#include "fieldPath.hpp"

namespace docstore {

class Filter {
public:
    // Compiles `filter`. The Filter keeps views into those bytes, which must
    // outlive it. On error `out` is unusable.
    static Error compile(DocView filter, Filter& out);

    bool matches(DocView doc) const;
    bool matchesEverything() const { return root_.children.empty(); }

    // One equality the whole filter requires: `path` equals one of `values`
    // (one value for {a: v}/$eq, several for $in). Arrays and regexes excluded.
    struct Equality {
        const FieldPath* path;
        std::vector<bson_value_t> values;
    };
    // The equalities of the top-level conjunction (nested $and included).
    std::vector<Equality> equalities() const;
    // One bound the whole filter requires: `path` above (`lower`) or below
    // `value`, inclusive or not ($gt $gte $lt $lte of the top-level conjunction).
    struct Bound {
        const FieldPath* path;
        bool lower;
        bool inclusive;
        bson_value_t value;
    };
    std::vector<Bound> bounds() const;
    // For each $or of the top-level conjunction, the equalities of each of its branches.
    std::vector<std::vector<std::vector<Equality>>> disjunctions() const;

private:
    enum class Op { And, Or, Nor, NotField, Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists };
    struct Node {
        Op op = Op::And;
        FieldPath path;
        bson_value_t operand{};
        std::vector<bson_value_t> values;                          // $in / $nin members
        std::vector<std::pair<std::uint64_t, std::uint32_t>> hashed;  // (hash, member) sorted, for long lists
        bool hasNull = false;
        bool exists = true;
        std::vector<Node> children;
    };

    static Error compileConjunction(DocView doc, Node& out, int depth);
    static Error compileField(std::string_view path, const bson_value_t& value, Node& parent);
    static Error compileOperators(const FieldPath& path, DocView ops, std::vector<Node>& out);
    static bool matchNode(const Node& n, DocView doc);
    static void collectEqualities(const Node& n, std::vector<Equality>& out);
    static void collectBounds(const Node& n, std::vector<Bound>& out);
    static void collectDisjunctions(const Node& n, std::vector<std::vector<std::vector<Equality>>>& out);
    static void hashMembers(Node& n);
    static void foldClauses(Node& n);

    Node root_;
};

}  // namespace docstore
