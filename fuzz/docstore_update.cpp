// An update statement: the input's first document is "u", the second "q"
// (the filter an upsert builds from), the ones after it stored documents it
// is applied to. Stored documents pass normalizeForInsert() first, as every
// inserted document does, and every result must be a sound document.
#include <cstddef>
#include <cstdint>

#include "docstoreInput.hpp"
#include "documentId.hpp"
#include "filter.hpp"
#include "updatePlan.hpp"

using namespace docstore;

namespace {

void expectSound(const BsonPtr& result) {
    fuzzCheck(result != nullptr, "a successful update yields a document");
    const DocView doc = viewOf(result.get());
    fuzzCheck(validateBson(doc.data, doc.len).ok(), "an updated document is valid BSON");
    fuzz::expectReadable(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto docs = fuzz::leadingDocuments(data, size);
    if (docs.empty()) return 0;
    UpdatePlan plan;
    if (!UpdatePlan::parse(fuzz::documentValue(docs[0]), plan).ok()) return 0;
    for (std::size_t i = 2; i < docs.size(); ++i) {
        BsonPtr rebuilt;
        DocView stored;
        if (!normalizeForInsert(docs[i], rebuilt, stored).ok()) continue;
        BsonPtr updated;
        if (plan.apply(stored, updated).ok()) expectSound(updated);
    }
    if (docs.size() >= 2) {
        Filter filter;
        if (!Filter::compile(docs[1], filter).ok()) return 0;
        BsonPtr inserted;
        if (plan.buildUpsert(docs[1], inserted).ok()) expectSound(inserted);
    }
    return 0;
}
