#include "tags/free_id_set.h"

#include <algorithm>

namespace tx {

void free_id_set::fill(int32_t n) {
    n_ = 0;
    n_levels_ = 0;
    if (n <= 0) return;
    // Words per level, from the ids up to the single top word.
    size_t words[8];
    int levels = 0;
    size_t bits = size_t(n);
    do {
        words[levels] = (bits + 63) / 64;
        bits = words[levels++];
    } while (bits > 1);
    if (levels_.size() < size_t(levels)) levels_.resize(size_t(levels));
    for (int l = 0; l < levels; ++l) {
        std::vector<uint64_t>& level = levels_[size_t(l)];
        if (level.size() < words[l]) level.resize(words[l]);
    }
    // All ones up to bit n - 1 of each level (its count of set bits below).
    bits = size_t(n);
    for (int l = 0; l < levels; ++l) {
        uint64_t* w = levels_[size_t(l)].data();
        std::fill_n(w, bits / 64, ~uint64_t{0});
        if (bits % 64 != 0) w[bits / 64] = (uint64_t{1} << (bits % 64)) - 1;
        bits = words[l];
    }
    n_ = n;
    n_levels_ = levels;
}

int32_t free_id_set::smallest() const noexcept {
    if (n_levels_ == 0) return -1;
    const uint64_t top = levels_[size_t(n_levels_ - 1)][0];
    if (top == 0) return -1;
    size_t i = size_t(__builtin_ctzll(top));
    for (int l = n_levels_ - 2; l >= 0; --l) i = i * 64 + size_t(__builtin_ctzll(levels_[size_t(l)][i]));
    return int32_t(i);
}

void free_id_set::take(int32_t id) noexcept {
    if (id < 0 || id >= n_) return;
    size_t i = size_t(id);
    for (int l = 0; l < n_levels_; ++l) {
        uint64_t& w = levels_[size_t(l)][i >> 6];
        w &= ~(uint64_t{1} << (i & 63));
        if (w != 0) return;  // the word still has a free id: the levels above stay
        i >>= 6;
    }
}

void free_id_set::give(int32_t id) noexcept {
    if (id < 0 || id >= n_) return;
    size_t i = size_t(id);
    for (int l = 0; l < n_levels_; ++l) {
        uint64_t& w = levels_[size_t(l)][i >> 6];
        const bool was_empty = w == 0;
        w |= uint64_t{1} << (i & 63);
        if (!was_empty) return;
        i >>= 6;
    }
}

}  // namespace tx
