// recordBatch: records of one kind encoded for one bulk insert, end to end in
// one buffer, in the order added (ChainStore::insertAll stores them).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "store/bsonRecord.hpp"

namespace chainflow {

template <class Record>
class RecordBatch {
public:
    // Appends `record`, encoded through `scratch` (whose buffer is kept for
    // the next one). An Error, and nothing appended, when a value of the
    // record cannot be stored.
    Error add(const Record& record, BsonDoc& scratch) {
        bson_reinit(scratch.get());
        if (Error e = toBson(record, scratch); !e.ok()) return e;
        bytes_.append(reinterpret_cast<const char*>(bson_get_data(scratch.get())), scratch.get()->len);
        ends_.push_back(bytes_.size());
        return {};
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The documents' bytes, and where each ends in them.
    const std::string& bytes() const { return bytes_; }
    const std::vector<std::size_t>& ends() const { return ends_; }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

}  // namespace chainflow
