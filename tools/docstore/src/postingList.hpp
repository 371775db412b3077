// postingList: the ids of the documents that share one index key, ascending.
// Ids arriving in order are appended; ids arriving out of order (a document
// replaced into this key) go to a small sorted side run that is merged in
// once it outgrows the square root of the main run, so no pattern of
// updates costs quadratic time. Removed ids are marked and swept lazily.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "idRuns.hpp"

namespace docstore {

class PostingList {
public:
    // REQUIRES: `id` is not in the list (a removed entry for it may be).
    void add(std::uint32_t id);
    // False when `id` is not in the list.
    bool remove(std::uint32_t id);

    std::size_t liveCount() const { return main_.size() + side_.size() - dead_; }
    bool empty() const { return liveCount() == 0; }
    // The smallest live id. REQUIRES: !empty().
    std::uint32_t first() const;
    // The largest live id, O(1) (main_ never ends in a removed entry). REQUIRES: !empty().
    std::uint32_t last() const {
        if (side_.empty()) return main_.back();
        return main_.empty() ? side_.back() : std::max(main_.back(), side_.back());
    }
    // Appends the list's runs for an IdRunWalk.
    void appendRuns(std::vector<IdRun>& out) const;
    // Rewrites every id through `newIds` (old id -> new id), order kept.
    void renumber(const std::vector<std::uint32_t>& newIds);
    void clear();

private:
    void mergeSide();
    void sweep();

    std::vector<std::uint32_t> main_;  // ascending; removed entries carry kDeadId
    std::vector<std::uint32_t> side_;  // ascending, live only
    std::uint32_t dead_ = 0;           // marked entries in main_
    std::size_t head_ = 0;             // no live entry of main_ lies before this
};

}  // namespace docstore
