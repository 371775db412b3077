// A find filter and the documents it is matched against: the first document
// of the input is the filter, the ones after it are matched.
#include <cstddef>
#include <cstdint>

#include "docstoreInput.hpp"
#include "filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto docs = fuzz::leadingDocuments(data, size);
    if (docs.empty()) return 0;
    docstore::Filter filter;
    if (!docstore::Filter::compile(docs[0], filter).ok()) return 0;
    for (const auto& eq : filter.equalities()) fuzzCheck(eq.path != nullptr, "an equality names its path");
    for (std::size_t i = 1; i < docs.size(); ++i) (void)filter.matches(docs[i]);
    // A filter is also matched against itself: the same shapes on both sides.
    (void)filter.matches(docs[0]);
    return 0;
}
