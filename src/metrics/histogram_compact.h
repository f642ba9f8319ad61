// Histogram cells in two forms, with the same answers.
//
// A cell starts compact: a hash table of the slots that hold a count, keyed
// by HdrHistogram's own slot index (the same arithmetic, so a slot here is
// the slot of the dense counts array), with the counts beside the keys, in
// one block behind a small header. It takes memory in proportion to the
// slots it holds: 144 bytes up to 7 slots, 1.6 KB for 100, where a dense
// histogram of 1 .. 6e7 at 3 figures takes 139 KB whatever it holds. A cell
// turns into a full HdrHistogram_c histogram (and stays one) once its table
// would outgrow half of the dense histogram: past that point the dense form
// costs at most twice the memory and records with a single array access.
//
// Every answer is the dense form's, because every answer is a function of
// the slot counts alone: percentiles, counts at or below a value, the blob
// (written only up to the highest non-empty slot), merges in any direction
// and between any ranges (a slot's count lands at the slot's lowest value,
// as hdr_add lands it). The compact form keeps the total of its counts; it
// keeps no minimum and no maximum, since the highest slot is found from the
// keys and the smallest value is nowhere asked of a cell. Its counts are all
// positive and their total stays at most 2^62: a merge that would carry it
// further turns the cell dense first, so that the dense form's arithmetic
// decides whatever follows (recording alone, one value at a time, cannot
// come near).
//
// Memory: recording into a slot the cell holds allocates nothing; a new slot
// may grow the table (doubling, so amortised) or turn the cell dense. When
// that allocation fails the cell stays as it was and the recording reports
// it. Queries allocate nothing; the blob allocates what it returns and a
// sorted list of the slots.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "metrics/histogram_cell.h"
#include "metrics/histogram_encoder.h"

namespace tx {

// Header of the compact form; the block goes on with `capacity` keys
// (uint32_t: slot + 1, 0 for a free entry) and `capacity` counts (int64_t).
// The keys form buckets of 8: a slot's key sits in the first bucket from its
// hash's on that has room, so that a lookup compares one bucket's keys at
// once and, as long as the bucket is not full, needs no other.
struct compact_histogram {
    int64_t lowest_trackable_value;
    int64_t highest_trackable_value;
    int64_t sub_bucket_mask;  // HdrHistogram's layout fields for these parameters
    int64_t total_count;      // sum of the counts
    int32_t counts_len;       // slots of the dense form
    uint32_t n;               // entries in use
    uint32_t capacity;        // a power of two, at least one bucket
    uint8_t unit_magnitude;
    uint8_t sub_bucket_half_count_magnitude;
    uint8_t significant_figures;

    uint32_t* keys() noexcept { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* keys() const noexcept { return reinterpret_cast<const uint32_t*>(this + 1); }
    int64_t* counts() noexcept { return reinterpret_cast<int64_t*>(keys() + capacity); }
    const int64_t* counts() const noexcept { return reinterpret_cast<const int64_t*>(keys() + capacity); }
};
static_assert(sizeof(compact_histogram) % alignof(int64_t) == 0);

// The outcome of recording one value.
enum class histogram_recorded : uint8_t {
    yes,        // recorded
    refused,    // a value HdrHistogram refuses (negative); nothing changed
    no_memory,  // the cell had to grow and could not; nothing changed
};

// ---- switches for tests and benchmarks (not part of the C API)

// When on, new cells start dense, exactly as every cell was before the
// compact form existed; cells already built keep their form. Off by default.
void histogram_cells_start_dense(bool on) noexcept;
bool histogram_cells_start_dense() noexcept;
// Caps the entries of a compact cell below what memory alone would allow
// (0, the default: no cap), so that tests reach the switch to the dense form
// with few values.
void histogram_compact_entry_cap(uint32_t max_entries) noexcept;

// ---- cells

// A new empty cell for these parameters (compact, unless the switch above is
// on); false when HdrHistogram cannot build them or memory runs out.
bool histogram_cell_make(histogram_cell* out, int64_t lowest_trackable_value, int64_t highest_trackable_value,
                         int32_t significant_figures) noexcept;
void histogram_cell_free(histogram_cell& cell) noexcept;

// Slot of a value in the compact form's layout: HdrHistogram's counts_index_for.
inline int32_t compact_slot_of(const compact_histogram& h, int64_t value) noexcept {
    const uint64_t v = static_cast<uint64_t>(value) | static_cast<uint64_t>(h.sub_bucket_mask);
    const int32_t pow2ceiling = 64 - std::countl_zero(v);  // v != 0: the mask is not
    const int32_t bucket = pow2ceiling - h.unit_magnitude - (h.sub_bucket_half_count_magnitude + 1);
    const auto sub_bucket = static_cast<int32_t>(value >> (bucket + h.unit_magnitude));
    return ((bucket + 1) << h.sub_bucket_half_count_magnitude) +
           (sub_bucket - (int32_t{1} << h.sub_bucket_half_count_magnitude));
}

inline constexpr uint32_t compact_bucket = 8;  // keys per bucket (two SSE2 registers)

// The bucket a key's lookup starts at: Fibonacci hashing (neighbouring slots
// spread out), brought to the number of buckets by a multiply and shift.
inline uint32_t compact_home(const compact_histogram& h, uint32_t key) noexcept {
    return static_cast<uint32_t>((uint64_t{key * 0x9E3779B9u} * (h.capacity / compact_bucket)) >> 32);
}

// Looks a key up from its home bucket: true and its entry when the table
// holds it, false and the free entry where it goes when not. Every bucket's
// keys are compared at once, without a branch per key.
inline bool compact_lookup(const compact_histogram& h, uint32_t key, uint32_t* entry) noexcept {
    const uint32_t* keys = h.keys();
    const uint32_t last = h.capacity / compact_bucket - 1;
    for (uint32_t b = compact_home(h, key);; b = b == last ? 0 : b + 1) {
        const uint32_t* k = keys + b * compact_bucket;
#if defined(__SSE2__)
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4));
        const __m128i want = _mm_set1_epi32(static_cast<int>(key));
        const __m128i none = _mm_setzero_si128();
        auto bits = [](__m128i a, __m128i b) {
            return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(a)) |
                                         _mm_movemask_ps(_mm_castsi128_ps(b)) << 4);
        };
        const uint32_t match = bits(_mm_cmpeq_epi32(lo, want), _mm_cmpeq_epi32(hi, want));
        const uint32_t free = bits(_mm_cmpeq_epi32(lo, none), _mm_cmpeq_epi32(hi, none));
#else
        uint32_t match = 0, free = 0;
        for (uint32_t j = 0; j < compact_bucket; ++j) {
            match |= uint32_t{k[j] == key} << j;
            free |= uint32_t{k[j] == 0} << j;
        }
#endif
        if (match != 0) {
            *entry = b * compact_bucket + static_cast<uint32_t>(std::countr_zero(match));
            return true;
        }
        if (free != 0) {
            *entry = b * compact_bucket + static_cast<uint32_t>(std::countr_zero(free));
            return false;
        }
    }
}

// The slow half of recording: a slot that the cell does not hold yet, whose
// key is not in the table and `free_entry` the free entry its lookup found.
histogram_recorded compact_record_new_slot(histogram_cell& cell, int64_t value, uint32_t key,
                                           uint32_t free_entry) noexcept;

// Records one value as HdrHistogram does it for a cell: negative values are
// refused, values above the highest trackable value count as that value.
inline histogram_recorded histogram_cell_record(histogram_cell& cell, int64_t value) noexcept {
    if (!cell.is_compact())
        return histogram_record(*cell.dense(), value) ? histogram_recorded::yes : histogram_recorded::refused;
    compact_histogram& h = *cell.compact();
    if (value < 0) return histogram_recorded::refused;
    if (value > h.highest_trackable_value) value = h.highest_trackable_value;
    const int32_t slot = compact_slot_of(h, value);
    if (slot < 0 || slot >= h.counts_len) return histogram_recorded::refused;
    const uint32_t key = static_cast<uint32_t>(slot) + 1;
    uint32_t entry;
    if (!compact_lookup(h, key, &entry)) [[unlikely]]
        return compact_record_new_slot(cell, value, key, entry);
    ++h.counts()[entry];
    ++h.total_count;
    return histogram_recorded::yes;
}

// Result of histogram_cell_merge when memory ran out (dst unchanged).
inline constexpr int histogram_merge_no_memory = -2;

// Folds src into dst as hdr_add does: every slot of src adds its count at its
// lowest value; what dst's range has no slot for is dropped. 0, or
// histogram_merge_no_memory with dst unchanged. dst may change form.
int histogram_cell_merge(histogram_cell& dst, const histogram_cell& src) noexcept;

// The answers of histogram_encoder.h, for either form.
int64_t histogram_cell_value_at_percentile(const histogram_cell& cell, double percentile) noexcept;
int64_t histogram_cell_count_le_value(const histogram_cell& cell, int64_t value) noexcept;
// The blob record. Throws std::bad_alloc.
std::vector<uint8_t> histogram_cell_encode_v2_buf(const histogram_cell& cell);
bool histogram_cell_encode_into_b64(const histogram_cell& cell, char** text, size_t* len) noexcept;

// The cell as a new dense histogram (the cell itself for the dense form is
// not handed out: this is a copy), or null when memory runs out.
histogram_ptr histogram_cell_to_dense(const histogram_cell& cell) noexcept;
// Bytes the cell's value holds (its blocks as asked of the allocator).
size_t histogram_cell_bytes(const histogram_cell& cell) noexcept;

}  // namespace tx
