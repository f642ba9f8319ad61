// Histogram blob decoding on arbitrary input: the bytes as a blob record and
// as Base64 text. A histogram that decodes must hold what its answers say (a
// total that is the sum of its slots, a minimum at or below its maximum,
// percentiles that never fall as the percentile rises, counts at or below a
// value that never fall as the value rises) and come back unchanged through
// the encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "metrics/histogram_encoder.h"
#include "tallix/tallix.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The answers of the queries, which walk the slots.
void check_answers(const hdr_histogram* h, int64_t total, int64_t filled, int64_t min, int64_t max) {
    // Every value counted once in the walk over the filled slots.
    hdr_iter iter;
    hdr_iter_recorded_init(&iter, h);
    int64_t walked = 0, slots = 0;
    while (hdr_iter_next(&iter)) {
        walked += iter.count;
        ++slots;
    }
    check(walked == total && slots == filled);

    // Percentiles never fall as the percentile rises, and lie between the
    // minimum and the maximum.
    static constexpr double kPercentiles[] = {-1e300, -1, 0, 1e-9, 1, 25, 50, 75, 90, 99, 99.9, 99.9999, 100, 101, 1e300};
    int64_t previous = INT64_MIN;
    for (const double p : kPercentiles) {
        const int64_t v = tallix_histogram_value_at_percentile(h, p);
        check(v >= previous);
        previous = v;
        if (total == 0) check(v == 0);
        else check(min <= v && v <= max);
    }

    // The slots at or below a value never fall as the value rises: none below
    // 0, all of them at the highest value.
    const int64_t median = tallix_histogram_value_at_percentile(h, 50);
    int64_t values[] = {INT64_MIN, -1, 0, 1, min - 1, min, median,
                        max - 1, max, h->highest_trackable_value / 2, h->highest_trackable_value, INT64_MAX};
    std::sort(std::begin(values), std::end(values));
    int64_t below = 0;
    for (const int64_t v : values) {
        const int64_t n = tallix_histogram_count_le_value(h, v);
        check(n >= below && n <= filled);
        below = n;
        if (v < 0) check(n == 0);
    }
    check(below == filled);
    if (total > 0) {
        check(tallix_histogram_count_le_value(h, max) == filled);
        check(tallix_histogram_count_le_value(h, min) >= 1);
        if (min > 0) check(tallix_histogram_count_le_value(h, min - 1) == 0);
    }

    tallix_histogram_value_sum(h);
    tallix_histogram_value_mean(h);
    tallix_histogram_value_stddev(h);
}

void exercise(const hdr_histogram* h) {
    // The total count is the sum of the slot counts, none of them negative.
    const int64_t total = tallix_histogram_value_total_count(h);
    int64_t sum = 0, filled = 0;
    for (int32_t i = 0; i < h->counts_len; ++i) {
        check(h->counts[i] >= 0);
        sum += h->counts[i];
        filled += h->counts[i] != 0;
    }
    check(sum == total);
    const int64_t min = tallix_histogram_value_min(h);
    const int64_t max = tallix_histogram_value_max(h);
    if (total > 0) check(0 <= min && min <= max);

    // The statistics walk the slots one by one through HdrHistogram's
    // iterators; the layouts of millions of slots (which decode all the same)
    // would turn every run into seconds, so the walks are kept to the rest.
    if (h->counts_len <= (1 << 16)) check_answers(h, total, filled, min, max);

    const std::vector<uint8_t> rec = tx::histogram_encode_v2_buf(*h);
    tx::histogram_ptr back = tx::histogram_decode_v2_buf(rec.data(), rec.size());
    check(back != nullptr);
    check(back->counts_len == h->counts_len && back->total_count == h->total_count);
    check(std::memcmp(back->counts, h->counts, sizeof(int64_t) * size_t(h->counts_len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (tx::histogram_ptr h = tx::histogram_decode_v2_buf(data, size)) exercise(h.get());

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (hdr_histogram* h = tallix_histogram_base64_decode(text.c_str())) {
        exercise(h);
        tallix_histogram_free(h);
    }
    return 0;
}
