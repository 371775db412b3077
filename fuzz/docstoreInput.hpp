// docstoreInput: fuzz input for docstore's document parsers, read as BSON
// documents laid one after another, each checked by validateBson() first as
// the server checks every document it receives.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bsonDoc.hpp"
#include "bsonValidate.hpp"
#include "fuzzCheck.hpp"

namespace fuzz {

// The valid documents at the start of `data`, up to the first invalid one.
inline std::vector<docstore::DocView> leadingDocuments(const std::uint8_t* data, std::size_t size) {
    std::vector<docstore::DocView> docs;
    std::size_t pos = 0;
    while (pos < size && docstore::validateBson(data + pos, size - pos).ok()) {
        const docstore::DocView doc{data + pos, docstore::readUint32(data + pos)};
        docs.push_back(doc);
        pos += doc.len;
    }
    return docs;
}

// A document value over `doc`, as an update statement's "u" arrives.
inline bson_value_t documentValue(docstore::DocView doc) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_DOCUMENT;
    v.value.v_doc.data = const_cast<std::uint8_t*>(doc.data);
    v.value.v_doc.data_len = doc.len;
    return v;
}

// Whether libbson's iterators, which docstore reads documents with, read
// every element of `doc`, into nested documents, arrays and scopes.
inline bool iteratesWhole(docstore::DocView doc) {
    bson_iter_t it;
    if (!docstore::iterInit(&it, doc)) return false;
    while (bson_iter_next(&it)) {
        docstore::DocView inner;
        if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
            bson_iter_document(&it, &inner.len, &inner.data);
        } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
            bson_iter_array(&it, &inner.len, &inner.data);
        } else if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
            std::uint32_t codeLen = 0;
            (void)bson_iter_codewscope(&it, &codeLen, &inner.len, &inner.data);
        } else {
            continue;
        }
        if (!iteratesWhole(inner)) return false;
    }
    return it.err_off == 0;  // set where an element was found unreadable
}

// What validateBson() accepted, libbson reads whole.
inline void expectReadable(docstore::DocView doc) {
    fuzzCheck(iteratesWhole(doc), "libbson's iterators read a validated document whole");
}

}  // namespace fuzz
