// idRuns: the union of sorted runs of document ids (an index's posting lists),
// walked in natural order or its reverse from just past a given id. A few
// runs are merged in place through a heap, so a small limit reads only the
// first ids; many runs (a long $in: one or a few ids per value) are copied
// once into one sorted list, which costs less than a heap over them all.
// Resuming by id keeps a walk correct while the runs change between batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace docstore {

// Ids with this bit set are removed entries kept in place in a run.
constexpr std::uint32_t kDeadId = 0x80000000u;

// An ascending run of ids: `size` entries at `data`, or the one id `single`
// when `data` is null.
struct IdRun {
    const std::uint32_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t single = 0;

    std::uint32_t at(std::size_t i) const { return data ? data[i] : single; }
};

class IdRunWalk {
public:
    // `direction` > 0 walks ascending, else descending; only ids after
    // `after` in that direction are returned. The runs must outlive the walk.
    IdRunWalk(std::vector<IdRun> runs, int direction, std::optional<std::uint32_t> after);

    // The next live id, each id once; nothing at the end.
    std::optional<std::uint32_t> next();

private:
    struct Head {
        std::uint32_t id;
        std::size_t run;
    };
    struct Later {
        bool ascending;
        bool operator()(const Head& a, const Head& b) const { return ascending ? a.id > b.id : a.id < b.id; }
    };
    void push(std::size_t run);
    void flatten(std::optional<std::uint32_t> after);

    std::vector<IdRun> runs_;
    bool flat_ = false;
    std::vector<std::uint32_t> ids_;  // when flat_: every live id to hand out, in walk order
    std::size_t next_ = 0;
    std::vector<std::ptrdiff_t> pos_;
    bool ascending_;
    std::priority_queue<Head, std::vector<Head>, Later> heads_;
    std::optional<std::uint32_t> last_;
};

}  // namespace docstore
