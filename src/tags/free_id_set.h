// A set of the ids 0 .. n - 1, each free or taken, that gives the smallest
// free id in O(log64 n).
//
// One bit per id (set while the id is free), and above it, level by level,
// one bit per word of the level below, set while that word has a set bit;
// the top level is a single word. Taking or giving back an id touches one
// word per level, and only while a word turns empty or non-empty; finding
// the smallest free id reads one word per level.
//
// Only fill() allocates, and only when the set grows beyond the largest size
// it ever had: a set refilled for the same n reuses its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tx {

class free_id_set {
public:
    // Every id of 0 .. n - 1 free (n >= 0). Throws std::bad_alloc, and the set
    // is then empty (size 0).
    void fill(int32_t n);
    int32_t size() const noexcept { return n_; }
    bool is_free(int32_t id) const noexcept {
        return id >= 0 && id < n_ && (levels_[0][size_t(id) >> 6] >> (id & 63) & 1u) != 0;
    }
    // The smallest free id, or -1 when none is.
    int32_t smallest() const noexcept;
    // Marks an id taken / free; ids outside 0 .. n - 1 are ignored.
    void take(int32_t id) noexcept;
    void give(int32_t id) noexcept;

private:
    int32_t n_ = 0;
    int n_levels_ = 0;
    // levels_[0] holds a bit per id; levels_[n_levels_ - 1] is one word.
    std::vector<std::vector<uint64_t>> levels_;
};

}  // namespace tx
