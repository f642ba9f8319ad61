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

struct ST_hyperloglog {
    ST_HLL_configuration cfg;
    // floor((2^p + 4) / 5) words; register i is bits 6*(i%5) .. 6*(i%5)+5 of
    // word i/5. Bits 30 and 31, and the slots past register 2^p - 1, stay 0.
    std::unique_ptr<uint32_t[]> registers;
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

// A sketch with every register 0; null when the precision is outside 4 to 18
// (or memory runs out).
hll_ptr ST_hyperloglog_new(uint8_t precision) noexcept;
// Releases a sketch made by ST_hyperloglog_new (released from its hll_ptr); null is ignored.
void ST_hyperloglog_free(ST_hyperloglog* h) noexcept;

// Adds a key (its bytes exactly as given; an empty key is a key too):
// 1 if a register rose, else 0.
int ST_hyperloglog_add(ST_hyperloglog* h, const void* key, std::size_t keylen) noexcept;
// Adds a key by its 64-bit hash: 1 if a register rose, else 0. Inline: it
// is the register update of every add.
inline int hll_add_hash(ST_hyperloglog* h, uint64_t hash) noexcept {
    const unsigned p = h->cfg.precision;
    // At most 18 bits: the word and slot come from a 32-bit division by 5,
    // a multiply and a shift.
    const uint32_t idx = static_cast<uint32_t>(hash >> (64 - p));
    // The index bits are shifted out; bit p - 1 caps the rank at 65 - p.
    const uint64_t w = (hash << p) | (uint64_t{1} << (p - 1));
    const uint32_t rank = static_cast<uint32_t>(std::countl_zero(w)) + 1;

    const uint32_t word_index = idx / hll_slots_per_word;
    uint32_t& word = h->registers[word_index];
    const unsigned shift = hll_register_bits * (idx - word_index * hll_slots_per_word);
    if (rank <= ((word >> shift) & hll_register_mask)) return 0;
    word = (word & ~(hll_register_mask << shift)) | (rank << shift);
    return 1;
}
// Register-wise maximum of dst and src: 0, or -1 when the precisions differ
// (dst unchanged).
int ST_hyperloglog_merge(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept;
// The estimated number of distinct keys.
double ST_hyperloglog_count(const ST_hyperloglog* h) noexcept;

// 4 * W + 8 (the blob record is one byte longer).
std::size_t ST_hyperloglog_serialized_size(const ST_hyperloglog* h) noexcept;
// The blob as Base64 text in a C allocation released by the caller; *len is
// the text length without the NUL. False, null and 0 when it cannot be made.
bool ST_hyperloglog_serialize_for_networking(const ST_hyperloglog* h, char** text,
                                             std::size_t* len) noexcept;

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
