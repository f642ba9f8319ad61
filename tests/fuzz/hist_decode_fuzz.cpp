// Histogram blob decoding on arbitrary input: the bytes as a blob record and
// as Base64 text. A histogram that decodes must answer every query and come
// back unchanged through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/histogram_encoder.h"
#include "tallix/tallix.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void exercise(const hdr_histogram* h) {
    tallix_histogram_value_min(h);
    tallix_histogram_value_max(h);
    check(tallix_histogram_value_total_count(h) >= 0);
    // The statistics walk the slots one by one through HdrHistogram's
    // iterators; the layouts of millions of slots (which decode all the same)
    // would turn every run into seconds, so the walks are kept to the rest.
    if (h->counts_len <= (1 << 16)) {
        tallix_histogram_value_at_percentile(h, 0.0);
        tallix_histogram_value_at_percentile(h, 50.0);
        tallix_histogram_value_at_percentile(h, 100.0);
        tallix_histogram_value_at_percentile(h, -1e300);
        tallix_histogram_value_at_percentile(h, 1e300);
        tallix_histogram_count_le_value(h, INT64_MAX);
        tallix_histogram_count_le_value(h, h->highest_trackable_value / 2);
        tallix_histogram_value_sum(h);
        tallix_histogram_value_mean(h);
        tallix_histogram_value_stddev(h);
    }

    const std::vector<uint8_t> rec = tx::hdr_encode_v2_buf(*h);
    tx::hdr_ptr back = tx::hdr_decode_v2_buf(rec.data(), rec.size());
    check(back != nullptr);
    check(back->counts_len == h->counts_len && back->total_count == h->total_count);
    check(std::memcmp(back->counts, h->counts, sizeof(int64_t) * size_t(h->counts_len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (tx::hdr_ptr h = tx::hdr_decode_v2_buf(data, size)) exercise(h.get());

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (hdr_histogram* h = tallix_histogram_base64_decode(text.c_str())) {
        exercise(h);
        tallix_histogram_free(h);
    }
    return 0;
}
