// Exported decoders of histogram blobs, for bindings in other environments.
// A handle is an HdrHistogram histogram owned by the caller; the answers to
// a null handle and to an empty histogram are stated in tallix.h.
#include <cmath>
#include <cstring>
#include <limits>

#include "metrics/histogram_encoder.h"
#include "tallix/tallix.h"
#include "utils/c_api.h"

namespace {

constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// Sum of count * median equivalent value over the slots, the numerator of
// HdrHistogram's mean, without overflow.
__int128 weighted_value_sum(const hdr_histogram* h) noexcept {
    __int128 sum = 0;
    for (int32_t i = 0; i < h->counts_len; ++i) {
        const int64_t count = hdr_count_at_index(h, i);
        if (count != 0) sum += static_cast<__int128>(count) * hdr_median_equivalent_value(h, hdr_value_at_index(h, i));
    }
    return sum;
}

bool mean_fits_hdr(const hdr_histogram* h, __int128* sum) noexcept {
    *sum = weighted_value_sum(h);
    return *sum <= std::numeric_limits<int64_t>::max();
}

}  // namespace

TX_API hdr_histogram* tallix_histogram_base64_decode(const char* buf) {
    if (buf == nullptr) return nullptr;
    return tx::histogram_decode_from_b64(buf, std::strlen(buf)).release();
}

TX_API int64_t tallix_histogram_value_at_percentile(const hdr_histogram* h, double percentile) {
    if (h == nullptr) return -1;
    return tx::histogram_value_at_percentile(h, percentile);
}

TX_API int64_t tallix_histogram_count_le_value(const hdr_histogram* h, int64_t value) {
    if (h == nullptr) return -1;
    return tx::histogram_count_le_value(h, value);
}

TX_API int64_t tallix_histogram_value_min(const hdr_histogram* h) {
    if (h == nullptr) return -1;
    return hdr_min(h);
}

TX_API int64_t tallix_histogram_value_max(const hdr_histogram* h) {
    if (h == nullptr) return -1;
    return hdr_max(h);
}

// HdrHistogram sums count * value in 64 bits; where that sum would overflow,
// the same mean is computed from the exact sum instead.
TX_API double tallix_histogram_value_mean(const hdr_histogram* h) {
    if (h == nullptr || h->total_count == 0) return no_value;  // HdrHistogram's 0 / 0
    __int128 sum = 0;
    if (mean_fits_hdr(h, &sum)) return hdr_mean(h);
    return static_cast<double>(sum) / static_cast<double>(h->total_count);
}

TX_API double tallix_histogram_value_stddev(const hdr_histogram* h) {
    if (h == nullptr || h->total_count == 0) return no_value;  // HdrHistogram's 0 / 0
    __int128 sum = 0;
    if (mean_fits_hdr(h, &sum)) return hdr_stddev(h);
    const double mean = static_cast<double>(sum) / static_cast<double>(h->total_count);
    hdr_iter iter;
    hdr_iter_recorded_init(&iter, h);
    double deviations = 0.0;
    while (hdr_iter_next(&iter)) {
        const double dev = static_cast<double>(hdr_median_equivalent_value(h, iter.value)) - mean;
        deviations += dev * dev * static_cast<double>(iter.count);
    }
    return std::sqrt(deviations / static_cast<double>(h->total_count));
}

TX_API int64_t tallix_histogram_value_total_count(const hdr_histogram* h) {
    if (h == nullptr) return -1;
    return h->total_count;
}

TX_API int64_t tallix_histogram_value_sum(const hdr_histogram* h) {
    if (h == nullptr) return -1;
    return tx::histogram_slot_value_sum(h);
}

TX_API void tallix_histogram_free(hdr_histogram* h) { hdr_close(h); }
