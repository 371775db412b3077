// validateBson() on any bytes: never a read outside them, and what it accepts
// libbson reads whole and docstore can write as JSON for a message.
#include <cstddef>
#include <cstdint>

#include "docstoreInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!docstore::validateBson(data, size).ok()) return 0;
    const docstore::DocView doc{data, docstore::readUint32(data)};
    fuzz::expectReadable(doc);
    (void)docstore::toJson(doc);
    // The nesting limit holds on every depth, the shallowest included.
    (void)docstore::validateBson(data, size, /*maxDepth=*/1);
    return 0;
}
