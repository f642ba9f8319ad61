// Histogram values: the cell operations over HdrHistogram_c, the histogram
// blob (HdrHistogram's V2 encoding without compression, carried as Base64
// text) and the slot-count query.
//
// Blob record, all integers big-endian, L the payload length:
//   0  cookie 0x1C849313          4  payload length L
//   8  normalizing_index_offset   12 significant_figures
//   16 lowest discernible value   24 highest_trackable_value
//   32 conversion_ratio (IEEE bits)
//   40 L bytes of ZigZag LEB128 slot counts, a run of k empty slots as -k
//   40 + L: seven zero bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <hdr/hdr_histogram.h>

namespace tx {

inline constexpr uint32_t V2_ENCODING_COOKIE = 0x1C849303u;
// The V2 cookie with 0x10 in its word-size nibble (bits 4 to 7).
inline constexpr uint32_t histogram_blob_cookie = 0x1C849313u;
inline constexpr size_t histogram_blob_header_size = 40;
inline constexpr size_t histogram_blob_trailer_size = 7;

struct histogram_deleter {
    void operator()(hdr_histogram* h) const noexcept { hdr_close(h); }
};
using histogram_ptr = std::unique_ptr<hdr_histogram, histogram_deleter>;

// The cookie with its word-size nibble cleared.
constexpr uint32_t get_cookie_base(uint32_t cookie) noexcept { return cookie & ~0xF0u; }

uint64_t double_to_int64_bits(double d) noexcept;
double int64_bits_to_double(uint64_t bits) noexcept;

// True when HdrHistogram_c can build a histogram with these parameters:
// lowest >= 1, 1 to 5 significant figures, highest >= 2 * lowest, and a
// bucket layout that fits 64-bit values. Never overflows, whatever the input.
bool histogram_parameters_buildable(int64_t lowest_trackable_value, int64_t highest_trackable_value,
                                    int32_t significant_figures) noexcept;
// The same check, handing out HdrHistogram's layout for the parameters.
bool histogram_bucket_config(int64_t lowest_trackable_value, int64_t highest_trackable_value,
                             int32_t significant_figures, hdr_histogram_bucket_config* cfg) noexcept;

// A new empty histogram, or null when the parameters cannot be built or
// memory runs out.
histogram_ptr histogram_make(int64_t lowest_trackable_value, int64_t highest_trackable_value,
                             int32_t significant_figures) noexcept;

// Slot index of a value within the histogram's range (HdrHistogram's own
// slot arithmetic, from the histogram's public layout fields).
int32_t histogram_slot_of(const hdr_histogram& h, int64_t value) noexcept;

// Records one value, clamped to the highest trackable value. False when
// HdrHistogram refuses it (negative, or below the first slot).
bool histogram_record(hdr_histogram& h, int64_t value) noexcept;

// Reads one ZigZag LEB128 value of the blob's counts (at most 9 bytes) at
// *pos, never past `end`, and moves *pos past it. False when it runs past.
bool get_zigzag(const uint8_t* p, size_t end, size_t* pos, int64_t* v) noexcept;

// The blob record (47 + L bytes). Throws std::bad_alloc.
std::vector<uint8_t> histogram_encode_v2_buf(const hdr_histogram& h);

// Pieces of the record for writers of other forms. One payload value
// (ZigZag LEB128, at most 9 bytes) at out; returns the bytes written.
size_t histogram_put_payload_value(uint8_t* out, int64_t v) noexcept;
// The 40-byte header, from the layout fields of h (its counts are not read).
void histogram_put_header(uint8_t* out, size_t payload_len, const hdr_histogram& h) noexcept;

// The blob as NUL-terminated Base64 text in a C allocation that the caller
// frees; *len counts the characters without the NUL. False (null, 0) when
// memory runs out.
bool histogram_encode_into_b64(const hdr_histogram& h, char** text, size_t* len) noexcept;

// A new histogram from a blob record, or null when the bytes do not hold a
// valid one. Safe on any input.
histogram_ptr histogram_decode_v2_buf(const uint8_t* bytes, size_t len) noexcept;

// A new histogram from Base64 text of `len` characters, or null.
histogram_ptr histogram_decode_from_b64(const char* text, size_t len) noexcept;

// The number of non-empty slots whose value (the lowest value the slot
// covers) is at or below `value`: slots, not recorded values.
int64_t histogram_count_le_value(const hdr_histogram* h, int64_t value) noexcept;

// The sum of the values of the non-empty slots, each slot once whatever its
// count, in 64-bit two's complement.
int64_t histogram_slot_value_sum(const hdr_histogram* h) noexcept;

// HdrHistogram's value at a percentile. Percentiles below 0 ask for the
// lowest recorded value and those above 100 (or NaN) for the highest, as
// HdrHistogram answers them, without its out-of-range conversions; a
// percentile whose count of values rounds past the total (totals beyond
// 2^53) answers the highest value too, where HdrHistogram would give 0.
int64_t histogram_value_at_percentile(const hdr_histogram* h, double percentile) noexcept;

}  // namespace tx
