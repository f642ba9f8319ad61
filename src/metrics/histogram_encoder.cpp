// Histogram cells over HdrHistogram_c and the histogram blob.
#include "metrics/histogram_encoder.h"

#include <algorithm>
#include <bit>

#include "metrics/histogram_compact.h"
#include "metrics/metric_types.h"
#include "utils/base64.h"
#include "utils/byte_order.h"
#include "utils/c_api.h"

namespace tx {

namespace {

// ------------------------------------------------------------ byte helpers

// ZigZag LEB128 with HdrHistogram's 9-byte limit: bytes 1 to 8 carry 7 bits
// each, a 9th byte carries bits 56 to 63 whole. Returns the bytes written.
size_t put_zigzag(uint8_t* out, int64_t v) noexcept {
    uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    size_t n = 0;
    while (n < 8) {
        if (u < 0x80) {
            out[n++] = static_cast<uint8_t>(u);
            return n;
        }
        out[n++] = static_cast<uint8_t>((u & 0x7F) | 0x80);
        u >>= 7;
    }
    out[n++] = static_cast<uint8_t>(u);
    return n;
}

int count_leading_zeros(uint64_t v) noexcept { return v == 0 ? 64 : std::countl_zero(v); }

}  // namespace

bool get_zigzag(const uint8_t* p, size_t end, size_t* pos, int64_t* v) noexcept {
    uint64_t u = 0;
    size_t i = *pos;
    for (int shift = 0; shift < 56; shift += 7) {
        if (i >= end) return false;
        const uint8_t b = p[i++];
        u |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << shift;
        if ((b & 0x80) == 0) {
            *pos = i;
            *v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
            return true;
        }
    }
    if (i >= end) return false;
    u |= uint64_t{p[i++]} << 56;
    *pos = i;
    *v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
}

uint64_t double_to_int64_bits(double d) noexcept { return std::bit_cast<uint64_t>(d); }
double int64_bits_to_double(uint64_t bits) noexcept { return std::bit_cast<double>(bits); }

bool histogram_bucket_config(int64_t lowest, int64_t highest, int32_t significant_figures,
                             hdr_histogram_bucket_config* cfg) noexcept {
    if (lowest < 1 || significant_figures < 1 || significant_figures > 5) return false;
    if (highest / 2 < lowest) return false;  // highest < 2 * lowest, without overflow
    return hdr_calculate_bucket_config(lowest, highest, significant_figures, cfg) == 0;
}

bool histogram_parameters_buildable(int64_t lowest, int64_t highest, int32_t significant_figures) noexcept {
    hdr_histogram_bucket_config cfg{};
    return histogram_bucket_config(lowest, highest, significant_figures, &cfg);
}

histogram_ptr histogram_make(int64_t lowest, int64_t highest, int32_t significant_figures) noexcept {
    if (!histogram_parameters_buildable(lowest, highest, significant_figures)) return nullptr;
    hdr_histogram* h = nullptr;
    if (hdr_init(lowest, highest, significant_figures, &h) != 0) return nullptr;
    return histogram_ptr(h);
}

int32_t histogram_slot_of(const hdr_histogram& h, int64_t value) noexcept {
    const uint64_t v = static_cast<uint64_t>(value) | static_cast<uint64_t>(h.sub_bucket_mask);
    const int32_t pow2ceiling = 64 - count_leading_zeros(v);
    const int32_t bucket = pow2ceiling - h.unit_magnitude - (h.sub_bucket_half_count_magnitude + 1);
    const auto sub_bucket = static_cast<int32_t>(value >> (bucket + h.unit_magnitude));
    return ((bucket + 1) << h.sub_bucket_half_count_magnitude) + (sub_bucket - h.sub_bucket_half_count);
}

bool histogram_record(hdr_histogram& h, int64_t value) noexcept {
    if (value > h.highest_trackable_value) value = h.highest_trackable_value;
    return hdr_record_value(&h, value);
}

// ------------------------------------------------------------------ encode

std::vector<uint8_t> histogram_encode_v2_buf(const hdr_histogram& h) {
    const int32_t last = histogram_slot_of(h, h.max_value);
    const int32_t limit = std::min(h.counts_len, last + 1);
    std::vector<uint8_t> buf(histogram_blob_header_size + histogram_blob_trailer_size +
                             9 * static_cast<size_t>(limit));
    uint8_t* const payload = buf.data() + histogram_blob_header_size;
    size_t len = 0;
    for (int32_t i = 0; i < limit;) {
        const int64_t c = h.counts[i++];
        if (c != 0) {
            len += put_zigzag(payload + len, c);
            continue;
        }
        int64_t run = 1;
        while (i < limit && h.counts[i] == 0) {
            ++run;
            ++i;
        }
        len += put_zigzag(payload + len, -run);
    }
    histogram_put_header(buf.data(), len, h);
    buf.resize(histogram_blob_header_size + len + histogram_blob_trailer_size);
    return buf;
}

size_t histogram_put_payload_value(uint8_t* out, int64_t v) noexcept { return put_zigzag(out, v); }

void histogram_put_header(uint8_t* p, size_t payload_len, const hdr_histogram& h) noexcept {
    put_be32(p, histogram_blob_cookie);
    put_be32(p + 4, static_cast<uint32_t>(payload_len));
    put_be32(p + 8, static_cast<uint32_t>(h.normalizing_index_offset));
    put_be32(p + 12, static_cast<uint32_t>(h.significant_figures));
    put_be64(p + 16, static_cast<uint64_t>(h.TALLIX_HDR_LOWEST_FIELD));
    put_be64(p + 24, static_cast<uint64_t>(h.highest_trackable_value));
    put_be64(p + 32, double_to_int64_bits(h.conversion_ratio));
}

bool histogram_encode_into_b64(const hdr_histogram& h, char** text, size_t* len) noexcept {
    *text = nullptr;
    *len = 0;
    return c_guard(false, [&] {
        const std::vector<uint8_t> record = histogram_encode_v2_buf(h);
        *text = b64_encode(record.data(), record.size(), len);
        return *text != nullptr;
    });
}

// ------------------------------------------------------------------ decode

histogram_ptr histogram_decode_v2_buf(const uint8_t* bytes, size_t len) noexcept {
    if (bytes == nullptr || len < histogram_blob_header_size) return nullptr;
    const uint32_t cookie = get_be32(bytes);
    if (get_cookie_base(cookie) != V2_ENCODING_COOKIE) return nullptr;
    const auto payload_len = static_cast<int32_t>(get_be32(bytes + 4));
    const auto normalizing_index_offset = static_cast<int32_t>(get_be32(bytes + 8));
    const auto significant_figures = static_cast<int32_t>(get_be32(bytes + 12));
    const auto lowest = static_cast<int64_t>(get_be64(bytes + 16));
    const auto highest = static_cast<int64_t>(get_be64(bytes + 24));
    const double conversion_ratio = int64_bits_to_double(get_be64(bytes + 32));
    if (payload_len < 0 || static_cast<size_t>(payload_len) > len - histogram_blob_header_size) return nullptr;

    histogram_ptr h = histogram_make(lowest, highest, significant_figures);
    if (!h) return nullptr;
    const int32_t counts_len = h->counts_len;
    // HdrHistogram reads outside its counts for an offset of a whole length or more.
    if (normalizing_index_offset <= -counts_len || normalizing_index_offset >= counts_len) return nullptr;

    const uint8_t* payload = bytes + histogram_blob_header_size;
    const auto end = static_cast<size_t>(payload_len);
    size_t pos = 0;
    int64_t slot = 0;
    int64_t total = 0;
    while (pos < end && slot < counts_len) {
        int64_t v = 0;
        if (!get_zigzag(payload, end, &pos, &v)) return nullptr;
        if (v < 0) {
            const uint64_t run = ~static_cast<uint64_t>(v) + 1;  // -v, also for the smallest value
            if (run > 2147483647u || slot + static_cast<int64_t>(run) > counts_len) return nullptr;
            slot += static_cast<int64_t>(run);
        } else {
            // A histogram holds at most 2^63 - 1 values in all.
            if (__builtin_add_overflow(total, v, &total)) return nullptr;
            h->counts[slot++] = v;
        }
    }
    if (pos != end) return nullptr;

    // The payload holds the slots in value order, whatever offset the
    // writer's own array had: HdrHistogram's Java implementation writes a
    // non-zero one for a histogram whose values it shifted, and reads such a
    // payload in value order all the same. The slots stay in that order and
    // the offset is not carried over, since HdrHistogram_c reads the minimum
    // and maximum from the slots as stored but every other answer through
    // the offset: kept, it would answer from slots shifted away from the
    // recorded values.
    h->conversion_ratio = conversion_ratio;
    hdr_reset_internal_counters(h.get());
    return h;
}

histogram_ptr histogram_decode_from_b64(const char* text, size_t len) noexcept {
    if (text == nullptr) return nullptr;
    return c_guard(histogram_ptr{}, [&] {
        const std::vector<uint8_t> bytes = b64_decode_ex(text, len);
        return histogram_decode_v2_buf(bytes.data(), bytes.size());
    });
}

// ----------------------------------------------------------------- queries

int64_t histogram_count_le_value(const hdr_histogram* h, int64_t value) noexcept {
    hdr_iter iter;
    hdr_iter_recorded_init(&iter, h);
    int64_t n = 0;
    while (hdr_iter_next(&iter)) {
        if (iter.value > value) break;  // slots come in ascending order
        ++n;
    }
    return n;
}

int64_t histogram_slot_value_sum(const hdr_histogram* h) noexcept {
    hdr_iter iter;
    hdr_iter_recorded_init(&iter, h);
    uint64_t sum = 0;
    while (hdr_iter_next(&iter)) sum += static_cast<uint64_t>(iter.value);
    return static_cast<int64_t>(sum);
}

int64_t histogram_value_at_percentile(const hdr_histogram* h, double percentile) noexcept {
    if (h->total_count == 0) return 0;  // HdrHistogram's answer, without walking every slot
    if (percentile < 0.0) percentile = 0.0;
    // HdrHistogram turns the percentile into a count of values, in double,
    // and answers with the highest value of the slot where the running count
    // reaches it. A count that rounds to the total or above (above it for
    // large totals, where it would find no slot and answer 0; at 2^63 its
    // cast has no result) is the whole histogram: the answer is the highest
    // value of the slot of the largest value (not hdr_max, which answers 0
    // when that value is 0 whatever the slot's width). The slot after the
    // last one of a range up to 2^63 - 1 starts at 2^63, wrapped as
    // HdrHistogram's own arithmetic wraps it.
    const double p = percentile < 100.0 ? percentile : 100.0;
    const double count = p / 100 * static_cast<double>(h->total_count) + 0.5;
    if (count >= 0x1p63 || static_cast<int64_t>(count) >= h->total_count)
        return static_cast<int64_t>(static_cast<uint64_t>(hdr_next_non_equivalent_value(h, h->max_value)) - 1);
    return hdr_value_at_percentile(h, percentile);
}

// --------------------------------------------------- operation-table row

bool metric_scheme_histogram_new(metric_measure_data* out, const metric_parameter* para) noexcept {
    if (para == nullptr) return false;
    return histogram_cell_make(&out->hist, para->hdr.lowest_trackable_value, para->hdr.highest_trackable_value,
                               para->hdr.significant_figures);
}

void metric_scheme_histogram_free(metric_measure_data* data) noexcept { histogram_cell_free(data->hist); }

int metric_scheme_histogram_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    // Values outside the destination's range are dropped, as hdr_add drops them.
    return histogram_cell_merge(dst->hist, src->hist) == histogram_merge_no_memory ? kMergeNoMemory : 0;
}

// dst is fresh from metric_scheme_histogram_new with the container's
// parameters: the source's slots land in it as in a merge.
int metric_scheme_histogram_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    return histogram_cell_merge(dst->hist, src->hist) == 0 ? 0 : -1;
}

bool metric_histogram_blob(const metric_measure_data* data, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    if (data == nullptr || data->hist.empty()) return false;
    return histogram_cell_encode_into_b64(data->hist, blob, blob_size);
}

}  // namespace tx
