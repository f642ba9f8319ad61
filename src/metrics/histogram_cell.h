// The value of one histogram cell: one word that holds either a full
// HdrHistogram_c histogram (the dense form) or the compact form of
// metrics/histogram_compact.h, told apart by the word's lowest bit (set for
// the compact form; both are allocated with at least 8-byte alignment).
// A plain word, so that it sits in the union of the cell values; the
// operations on it are those of histogram_compact.h.
#pragma once

#include <cstdint>

struct hdr_histogram;

namespace tx {

struct compact_histogram;

class histogram_cell {
public:
    histogram_cell() = default;
    static histogram_cell of(hdr_histogram* dense) noexcept { return histogram_cell(reinterpret_cast<uintptr_t>(dense)); }
    static histogram_cell of(compact_histogram* compact) noexcept {
        return histogram_cell(reinterpret_cast<uintptr_t>(compact) | 1u);
    }

    bool empty() const noexcept { return bits_ == 0; }
    bool is_compact() const noexcept { return (bits_ & 1u) != 0; }
    // The form held; only the one that is_compact() names may be asked for.
    hdr_histogram* dense() const noexcept { return reinterpret_cast<hdr_histogram*>(bits_); }
    compact_histogram* compact() const noexcept { return reinterpret_cast<compact_histogram*>(bits_ & ~uintptr_t{1}); }

private:
    explicit histogram_cell(uintptr_t bits) noexcept : bits_(bits) {}
    uintptr_t bits_;
};

}  // namespace tx
