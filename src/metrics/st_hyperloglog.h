// HyperLogLog distinct-count sketch: 2^p six-bit registers packed five to a
// 32-bit word, keys hashed with XXH3 (seed 171), estimated with the
// HyperLogLog++ bias correction and linear counting. The hash is 64 bits
// wide, so no large-range correction applies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct ST_HLL_configuration {
    uint8_t precision;  // p, 4 to 18
};

// A sketch holds its registers in one of two forms:
// - compact (n_slots > 0): only the registers that are set, as entries
//   (index << 6) | rank, 0 for an empty slot, in an ordered linear-probing
//   table of n_slots slots. Register i has its home slot (hll_home_slot),
//   which rises with i, and sits at the first slot from its home on that
//   follows every smaller index; the table never wraps around. So the entries
//   read in slot order are in index order, a lookup scans forward from the
//   home slot to the entry, the first larger one or an empty slot (usually
//   one or two slots), and an insertion shifts a run of entries up to the
//   next empty slot. Up to two slots live in the record itself, so that a
//   cell holding one value costs one small allocation.
// - dense (n_slots == 0): all 2^p registers, packed five to a word as the
//   blob stores them.
// A sketch starts compact and turns dense once a compact table would take
// as much memory as the dense words; it never turns back.
struct ST_hyperloglog {
    ST_HLL_configuration cfg;
    uint16_t n_set = 0;    // compact: registers held
    uint16_t n_slots = 0;  // compact: slots of the table; 0 when dense
    // Dense: floor((2^p + 4) / 5) words; register i is bits 6*(i%5) ..
    // 6*(i%5)+5 of word i/5. Bits 30 and 31, and the slots past register
    // 2^p - 1, stay 0. Compact: the slots, when there are more than fit in
    // inline_slots.
    std::unique_ptr<uint32_t[]> words;
    uint32_t inline_slots[2] = {0, 0};
};

namespace tx {

inline constexpr uint8_t hll_min_precision = 4;
inline constexpr uint8_t hll_max_precision = 18;
inline constexpr uint64_t hll_hash_seed = 171;
inline constexpr uint8_t hll_blob_version = 1;
// Register packing: five six-bit registers to a 32-bit word.
inline constexpr unsigned hll_slots_per_word = 5;
inline constexpr unsigned hll_register_bits = 6;
inline constexpr uint32_t hll_register_mask = (1u << hll_register_bits) - 1;
// Slots of a compact table held in the record itself.
inline constexpr std::size_t hll_inline_slots = 2;

constexpr bool hll_precision_valid(unsigned p) noexcept {
    return p >= hll_min_precision && p <= hll_max_precision;
}
// Register words W of a sketch of precision p.
constexpr std::size_t hll_n_words(unsigned p) noexcept {
    return ((std::size_t{1} << p) + hll_slots_per_word - 1) / hll_slots_per_word;
}
// Bytes of the blob record: version, precision, the words, seven zero bytes.
constexpr std::size_t hll_blob_bytes(unsigned p) noexcept { return 4 * hll_n_words(p) + 9; }

using hll_ptr = std::unique_ptr<ST_hyperloglog>;

// A sketch with every register 0, compact (dense when hll_set_start_dense
// asks so); null when the precision is outside 4 to 18 (or memory runs out).
hll_ptr ST_hyperloglog_new(uint8_t precision) noexcept;
// The same, always dense (the decoder fills its words).
hll_ptr hll_new_dense(uint8_t precision) noexcept;
// Releases a sketch made by ST_hyperloglog_new (released from its hll_ptr); null is ignored.
void ST_hyperloglog_free(ST_hyperloglog* h) noexcept;

// Internal switch for tests and benchmarks that set both forms side by side
// in one process: while on, new sketches start dense, exactly as every
// sketch did before the compact form existed. Off by default.
void hll_set_start_dense(bool on) noexcept;
bool hll_start_dense() noexcept;

// Home slots of a compact table: all but the last eighth, which takes the
// runs that the last home slots start, so that they rarely reach the end.
constexpr std::size_t hll_home_slots(std::size_t n_slots) noexcept { return n_slots - (n_slots >> 3); }
// The home slot of register idx: rises with idx.
constexpr std::size_t hll_home_slot(uint32_t idx, std::size_t n_slots, unsigned p) noexcept {
    return static_cast<std::size_t>((uint64_t{idx} * hll_home_slots(n_slots)) >> p);
}

inline bool hll_is_dense(const ST_hyperloglog* h) noexcept { return h->n_slots == 0; }
// The words of a dense sketch.
inline uint32_t* hll_words(ST_hyperloglog* h) noexcept { return h->words.get(); }
inline const uint32_t* hll_words(const ST_hyperloglog* h) noexcept { return h->words.get(); }
// The slots of a compact sketch.
inline uint32_t* hll_slots(ST_hyperloglog* h) noexcept {
    return h->n_slots <= hll_inline_slots ? h->inline_slots : h->words.get();
}
inline const uint32_t* hll_slots(const ST_hyperloglog* h) noexcept {
    return h->n_slots <= hll_inline_slots ? h->inline_slots : h->words.get();
}
// Turns a compact sketch dense (nothing for a dense one): false, with the
// sketch unchanged, when memory runs out.
bool hll_densify(ST_hyperloglog* h) noexcept;

// Adds a key (its bytes exactly as given; an empty key is a key too):
// 1 if a register rose, else 0; -1, with the sketch unchanged, when the
// register should rise but the compact table cannot grow (no memory).
int ST_hyperloglog_add(ST_hyperloglog* h, const void* key, std::size_t keylen) noexcept;
// Out-of-line half of a compact add: stores entry at slot q (where the
// lookup stopped), shifting or growing the table. 1, or -1 when memory runs out.
int hll_compact_insert(ST_hyperloglog* h, std::size_t q, uint32_t entry) noexcept;
// Where a hash lands in a sketch of precision p: the register (the top p
// bits) and its rank (one more than the zeros that follow them; bit p - 1
// caps it at 65 - p). Worked out from the precision alone, so that a caller
// who knows the precision beforehand has it ready when the sketch arrives.
struct hll_hit {
    uint32_t idx;
    uint32_t rank;
};
constexpr hll_hit hll_hit_of(uint64_t hash, unsigned p) noexcept {
    const uint64_t w = (hash << p) | (uint64_t{1} << (p - 1));
    return {static_cast<uint32_t>(hash >> (64 - p)), static_cast<uint32_t>(std::countl_zero(w)) + 1};
}
// Adds a hit of a sketch of precision p (p == h->cfg.precision), with the
// results of ST_hyperloglog_add. Inline: it is the register update of every add.
inline int hll_add_hit(ST_hyperloglog* h, hll_hit hit, unsigned p) noexcept {
    const uint32_t idx = hit.idx, rank = hit.rank;
    const std::size_t n_slots = h->n_slots;
    if (n_slots == 0) {
        // At most 18 bits: the word and the shift come from a 32-bit division
        // by 5, a multiply and a shift.
        const uint32_t word_index = idx / hll_slots_per_word;
        const unsigned shift = hll_register_bits * (idx - word_index * hll_slots_per_word);
        uint32_t& word = h->words[word_index];
        if (rank <= ((word >> shift) & hll_register_mask)) return 0;
        word = (word & ~(hll_register_mask << shift)) | (rank << shift);
        return 1;
    }
    // Compact: scan from the home slot past the smaller indices.
    uint32_t* slots = n_slots <= hll_inline_slots ? h->inline_slots : h->words.get();
    const uint32_t key = idx << hll_register_bits;
    std::size_t s = hll_home_slot(idx, n_slots, p);
    for (; s < n_slots; ++s) {
        const uint32_t e = slots[s];
        if (e == 0) break;
        if (e >= key) {  // the first entry of an index not below idx
            if ((e >> hll_register_bits) != idx) break;
            if (rank <= (e & hll_register_mask)) return 0;
            slots[s] = key | rank;
            return 1;
        }
    }
    return hll_compact_insert(h, s, key | rank);
}
// Adds a key by its 64-bit hash, with the results of ST_hyperloglog_add.
inline int hll_add_hash(ST_hyperloglog* h, uint64_t hash) noexcept {
    const unsigned p = h->cfg.precision;
    return hll_add_hit(h, hll_hit_of(hash, p), p);
}
// Register-wise maximum of dst and src, of either form: 0, or -1 when the
// precisions differ, or -2 when memory runs out (dst unchanged in both cases).
int ST_hyperloglog_merge(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept;
// The estimated number of distinct keys.
double ST_hyperloglog_count(const ST_hyperloglog* h) noexcept;
// What the estimate is made of: the sum of 2^-register over all registers,
// added in register order from 0.0, and the number of registers at 0. Both
// forms give the same double, bit for bit.
struct hll_register_sum {
    double z;
    std::size_t zeros;
};
hll_register_sum hll_sum_registers(const ST_hyperloglog* h) noexcept;

// 4 * W + 8 (the blob record is one byte longer).
std::size_t ST_hyperloglog_serialized_size(const ST_hyperloglog* h) noexcept;
// The blob as Base64 text in a C allocation released by the caller; *len is
// the text length without the NUL. False, null and 0 when it cannot be made.
bool ST_hyperloglog_serialize_for_networking(const ST_hyperloglog* h, char** text,
                                             std::size_t* len) noexcept;

// Makes dst (of any precision and form) an exact copy of src, in src's form:
// false, with dst unchanged, when memory runs out.
bool hll_copy(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept;
// Bytes the sketch has allocated: the record and its table or words.
std::size_t hll_allocated_bytes(const ST_hyperloglog* h) noexcept;

// Value of register i (i below 2^p).
uint8_t hll_get_register(const ST_hyperloglog* h, std::size_t i) noexcept;

// One precision's bias-correction data: mean raw estimates and the mean bias
// at each of them, in published order (same length). Empty outside 4 to 18.
struct hll_bias_data {
    std::span<const double> raw_estimate;
    std::span<const double> bias;
};
hll_bias_data hll_bias_tables(unsigned precision) noexcept;
// The bias to subtract from a raw estimate E of a sketch of this precision.
double hll_bias_estimate(unsigned precision, double e) noexcept;

}  // namespace tx
