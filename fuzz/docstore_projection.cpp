// A find projection: the input's first document defines it, the ones after
// it are projected. Every projected document must be a sound document.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "docstoreInput.hpp"
#include "projection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto docs = fuzz::leadingDocuments(data, size);
    if (docs.empty()) return 0;
    docstore::Projection projection;
    if (!docstore::Projection::compile(docs[0], projection).ok()) return 0;
    for (std::size_t i = 1; i < docs.size(); ++i) {
        docstore::BsonPtr out = docstore::newBson();
        projection.apply(docs[i], out.get());
        const docstore::DocView view = docstore::viewOf(out.get());
        fuzzCheck(docstore::validateBson(view.data, view.len).ok(), "a projected document is valid BSON");
        fuzz::expectReadable(view);
    }
    return 0;
}
