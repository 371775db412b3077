// projection: the simple find projections, inclusion ({a: 1, "b.c": 1}) or
// exclusion ({a: 0}), with _id kept unless excluded. Anything else (operators,
// expressions, positional paths) is refused with NotImplemented.
#pragma once

#include <bson/bson.h>

#include <map>
#include <memory>
#include <string>

#include "bsonDoc.hpp"
#include "error.hpp"

namespace docstore {

class Projection {
public:
    static Error compile(DocView definition, Projection& out);

    bool isIdentity() const { return identity_; }
    // Appends the projected fields of `doc` to `out` (an open document).
    void apply(DocView doc, bson_t* out) const;

private:
    struct Node {
        bool leaf = false;
        std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    };
    void project(const Node& n, DocView doc, bson_t* out, bool isArray, bool top) const;

    bool identity_ = true;
    bool inclusion_ = false;
    bool includeId_ = true;
    Node root_;
};

}  // namespace docstore
