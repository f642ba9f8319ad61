// Histogram cells, the histogram blob and its decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metrics/histogram_compact.h"
#include "metrics/metric_histogram.h"
#include "metrics/metric_types.h"
#include "tallix/tallix.h"
#include "utils/base64.h"

namespace {

using bytes = std::vector<uint8_t>;

// Histograms are checked here at three levels: the bytes and text of the blob, the answers of a
// single dense histogram, and cells driven through the operation table and the metric container.
// Small helpers build a histogram, encode it, cut out its payload or assemble a record by hand, so
// a test can compare exact bytes or feed the decoder a chosen fault. Payload numbers are signed: a
// positive one is the count of the next slot, a negative one a run of empty slots. Cell tests run
// once per starting form, chosen by a shared switch that the fixture sets before and restores
// after each test, and cells are compared in dense form.
constexpr const char* empty_text = "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA";
// The expected text after recording 1 once into 1..1000 at 3 figures; empty_text belongs to the
// same histogram before that.
constexpr const char* one_text = "HISTEwAAAAIAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAECAAAAAAAAAA==";

// The default range has 2048 slots, each one value wide, so slot number and value coincide. The
// payloads written by hand below count on that.
tx::histogram_ptr make(int64_t lo = 1, int64_t hi = 1000, int32_t sf = 3) {
    tx::histogram_ptr h = tx::histogram_make(lo, hi, sf);
    EXPECT_TRUE(h);
    return h;
}

// The length must equal strlen: the text ends in a zero byte that the length leaves out, and
// tallix_histogram_base64_decode receives only a pointer. The encoder's buffer is the caller's to
// free.
std::string text_of(const hdr_histogram& h) {
    char* text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(tx::histogram_encode_into_b64(h, &text, &len));
    std::string s(text, len);
    EXPECT_EQ(std::strlen(text), len);
    std::free(text);
    return s;
}

// Encodes arbitrary bytes, so a malformed record can also be put to the decoders that take text.
std::string b64(const bytes& b) {
    size_t len = 0;
    char* text = tx::b64_encode(b.data(), b.size(), &len);
    EXPECT_NE(text, nullptr);
    std::string s(text, len);
    std::free(text);
    return s;
}

// Drops the 40 header bytes and the 7 zero bytes at the end, leaving just the encoded slots.
bytes payload_of(const hdr_histogram& h) {
    const bytes rec = tx::histogram_encode_v2_buf(h);
    return bytes(rec.begin() + 40, rec.end() - 7);
}

// A blob record with the given header fields and payload, plus the 7 zero bytes.
bytes record(const bytes& payload, uint32_t cookie = tx::histogram_blob_cookie, int64_t lo = 1,
             int64_t hi = 1000, int32_t sf = 3, int32_t offset = 0,
             std::optional<int32_t> payload_len = std::nullopt) {
    bytes r(40, 0);
    // Writes the low n bytes of v, highest byte first: be(12, 3, 4) puts 00 00 00 03 at bytes 12
    // to 15.
    auto be = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    };
    be(0, cookie, 4);
    // By default the header states the true payload size, without the 7 closing zero bytes. A test
    // can pass another length to make the header disagree with the bytes that follow.
    be(4, static_cast<uint32_t>(payload_len.value_or(static_cast<int32_t>(payload.size()))), 4);
    be(8, static_cast<uint32_t>(offset), 4);
    be(12, static_cast<uint32_t>(sf), 4);
    be(16, static_cast<uint64_t>(lo), 8);
    be(24, static_cast<uint64_t>(hi), 8);
    // The conversion ratio travels as the bit pattern of a double, not as a number converted to an
    // integer.
    be(32, tx::double_to_int64_bits(1.0), 8);
    r.insert(r.end(), payload.begin(), payload.end());
    r.insert(r.end(), 7, 0);
    return r;
}

void expect_same_slots(const hdr_histogram& a, const hdr_histogram& b) {
    // The lengths must match before the loop, since its one bound indexes both arrays. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(a.counts_len, b.counts_len);
    for (int32_t i = 0; i < a.counts_len; ++i) ASSERT_EQ(a.counts[i], b.counts[i]) << "slot " << i;
    EXPECT_EQ(a.total_count, b.total_count);
    EXPECT_EQ(hdr_min(&a), hdr_min(&b));
    EXPECT_EQ(hdr_max(&a), hdr_max(&b));
}

TEST(HistogramBlob, TextsAreByteExactAndRoundTrip) {
    tx::histogram_ptr h = make();
    EXPECT_EQ(text_of(*h), empty_text);
    // 40 header bytes, one payload byte and 7 zero bytes: even an empty histogram writes one
    // number.
    EXPECT_EQ(tx::histogram_encode_v2_buf(*h).size(), 48u);
    ASSERT_TRUE(tx::histogram_record(*h, 1));
    EXPECT_EQ(text_of(*h), one_text);

    for (const char* text : {empty_text, one_text}) {
        tx::histogram_ptr d = tx::histogram_decode_from_b64(text, std::strlen(text));
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->TALLIX_HDR_LOWEST_FIELD, 1);
        EXPECT_EQ(d->highest_trackable_value, 1000);
        EXPECT_EQ(d->significant_figures, 3);
        EXPECT_EQ(d->normalizing_index_offset, 0);
        EXPECT_EQ(d->conversion_ratio, 1.0);
        // Encoding the decoded histogram again must give the same text, so nothing the blob
        // carries is lost on the way through.
        EXPECT_EQ(text_of(*d), text);
    }
    tx::histogram_ptr d = tx::histogram_decode_from_b64(one_text, std::strlen(one_text));
    expect_same_slots(*d, *h);
}

// ZigZag turns a count n into 2n and a run of n empty slots into 2n - 1; LEB128 then writes 7 bits
// a byte, lowest first, with the top bit meaning that more follow. A count of 300 becomes 600: the
// low 7 bits are 0x58, written 0xD8, and the rest is 0x04.
TEST(HistogramBlob, CountsUseZigZagLeb128WithNineByteLimit) {
    struct Case {
        int64_t value, count;
        bytes payload;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    // After eight bytes 56 bits are written, so a ninth byte carries the last 8 bits whole, with
    // no continuation flag. The count 2^55 becomes 2^56 and needs just a 1 there; the largest
    // int64 becomes 2^64 - 2 and fills it with 0xFF.
    const std::vector<Case> cases = {
        {0, 64, {0x80, 0x01}},
        {0, 300, {0xD8, 0x04}},
        {65, 1, {0x81, 0x01, 0x02}},  // 65 empty slots (-65), then one value
        {0, int64_t{1} << 55, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {0, max, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        tx::histogram_ptr h = make();
        // Adds the whole count in one call; counts such as 2^55 could not be reached by recording
        // values one at a time.
        ASSERT_TRUE(hdr_record_values(h.get(), c.value, c.count));
        EXPECT_EQ(payload_of(*h), c.payload) << c.value << " x " << c.count;
        const bytes rec = tx::histogram_encode_v2_buf(*h);
        tx::histogram_ptr d = tx::histogram_decode_v2_buf(rec.data(), rec.size());
        ASSERT_TRUE(d);
        expect_same_slots(*d, *h);
    }
}

TEST(HistogramBlob, WritesSlotsUpToTheLargestValueAndFoldsEmptyRuns) {
    tx::histogram_ptr h = make(1, 3600000000, 3);
    for (int64_t v : {int64_t{0}, int64_t{7}, int64_t{7}, int64_t{2047}, int64_t{2048}, int64_t{100000}, int64_t{3600000000}}) ASSERT_TRUE(tx::histogram_record(*h, v));
    // The slot of the largest value is the highest non-empty slot.
    int32_t top = 0;
    for (int32_t i = 0; i < h->counts_len; ++i)
        if (h->counts[i] != 0) top = i;
    // Because nothing is recorded above the slot of max_value, an encoder that stops there leaves
    // out no count.
    EXPECT_EQ(tx::histogram_slot_of(*h, h->max_value), top);

    tx::histogram_ptr sparse = make(1, 3600000000, 3);
    ASSERT_TRUE(tx::histogram_record(*sparse, 100000));
    const bytes p = payload_of(*sparse);
    const int32_t slot = tx::histogram_slot_of(*sparse, 100000);
    // One run of `slot` empty slots, then the count 1 (ZigZag 2); nothing after.
    bytes expect;
    // 100000 falls in slot 7706, so 7706 empty slots come before it and u is 15411. The low 7
    // bits, 0x33, go out as 0xB3 and the remaining 120 as 0x78, so the whole payload is B3 78 02.
    uint64_t u = 2 * static_cast<uint64_t>(slot) - 1;
    while (u >= 0x80) {
        expect.push_back(static_cast<uint8_t>(u | 0x80));
        u >>= 7;
    }
    expect.push_back(static_cast<uint8_t>(u));
    expect.push_back(0x02);
    EXPECT_EQ(p, expect);

    // The round trip uses the fuller histogram, whose values lie on both sides of 2048, where
    // slots become wider than one value.
    const bytes rec = tx::histogram_encode_v2_buf(*h);
    tx::histogram_ptr d = tx::histogram_decode_v2_buf(rec.data(), rec.size());
    ASSERT_TRUE(d);
    expect_same_slots(*d, *h);
}

TEST(HistogramBlob, CookieWordSizeNibbleIsIgnored) {
    EXPECT_EQ(tx::get_cookie_base(0x1C8493F3u), tx::V2_ENCODING_COOKIE);
    // These cookies differ only in the second hex digit from the right, which the decoder must
    // ignore. The payload byte 0x01 is a run of one empty slot, the smallest valid content.
    for (uint32_t cookie : {0x1C849303u, 0x1C849313u, 0x1C8493F3u}) {
        const bytes r = record({0x01}, cookie);
        EXPECT_TRUE(tx::histogram_decode_v2_buf(r.data(), r.size())) << std::hex << cookie;
    }
    // Here the last hex digit differs, which makes it another cookie, so both the binary and the
    // text decoder must refuse it.
    const bytes r = record({0x01}, 0x1C849304u);
    EXPECT_FALSE(tx::histogram_decode_v2_buf(r.data(), r.size()));
    EXPECT_FALSE(tx::histogram_decode_from_b64(b64(r).c_str(), b64(r).size()));
}

TEST(HistogramBlob, DecodingRefusesInvalidRecords) {
    const int32_t counts_len = make()->counts_len;  // 2048 for 1..1000 at 3 figures
    struct Case {
        const char* what;
        bytes rec;
    };
    bytes short_header = record({0x01});
    short_header.resize(39);
    // A record cut right after the header, whose payload length is 0. It is the valid neighbour of
    // the 39-byte one and must decode.
    bytes exact_header = record({});
    exact_header.resize(40);
    // The first nine bytes are the largest int64 as a count and 0x02 adds one more. Each count is
    // valid alone, but their total no longer fits.
    bytes overflow_total = record({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
    // Each record breaks one rule and is otherwise well formed, so a refusal points to that rule.
    // The truncated values are followed by the record's 7 zero bytes, which would complete them if
    // the decoder read beyond the payload length; the length has to bound the reading. A stated
    // length of 9 is one more than the 8 bytes really there, zero bytes included.
    const std::vector<Case> cases = {
        {"shorter than the header", short_header},
        {"payload ends inside a value", record({0x02, 0x80})},
        {"nine-byte value cut short", record({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {"bytes left after the last slot", record({0xFF, 0x1F, 0x02})},  // -2048, then a count
        {"zero run past the end", record({0x81, 0x20})},                  // -2049
        {"zero run beyond 2^31 - 1", record({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"payload_len beyond the bytes", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 3, 0, 9)},
        {"negative payload_len", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 3, 0, -5)},
        {"lowest 0", record({0x01}, tx::histogram_blob_cookie, 0, 1000, 3)},
        {"6 significant figures", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 6)},
        {"highest below twice the lowest", record({0x01}, tx::histogram_blob_cookie, 10, 19, 3)},
        {"lowest 2^52 at 3 figures", record({0x01}, tx::histogram_blob_cookie, int64_t{1} << 52,
                                            std::numeric_limits<int64_t>::max(), 3)},
        {"lowest near the top of int64", record({0x01}, tx::histogram_blob_cookie,
                                                std::numeric_limits<int64_t>::max() - 1,
                                                std::numeric_limits<int64_t>::max(), 1)},
        {"offset of a whole length", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 3, 0 + counts_len)},
        {"offset of minus a whole length", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 3, -counts_len)},
        {"offset far outside", record({0x01}, tx::histogram_blob_cookie, 1, 1000, 3, INT32_MIN)},
        {"counts beyond 2^63 - 1 in all", overflow_total},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(tx::histogram_decode_v2_buf(c.rec.data(), c.rec.size())) << c.what;
        // The same bytes go through the C interface as text, where a refusal shows as a null
        // handle.
        const std::string text = b64(c.rec);
        EXPECT_EQ(tallix_histogram_base64_decode(text.c_str()), nullptr) << c.what;
    }
    EXPECT_TRUE(tx::histogram_decode_v2_buf(exact_header.data(), exact_header.size()));  // no payload: no slots
    EXPECT_EQ(tallix_histogram_base64_decode(""), nullptr);
    EXPECT_EQ(tallix_histogram_base64_decode("not base64 at all"), nullptr);
    EXPECT_EQ(tallix_histogram_base64_decode(nullptr), nullptr);
}

// An index offset strictly inside the counts is accepted, and the payload is
// read in value order as HdrHistogram's Java implementation reads it: the
// offset describes only the writer's own array.
TEST(HistogramBlob, OffsetsStrictlyInsideTheCountsLeaveTheSlotsInValueOrder) {
    const int32_t counts_len = make()->counts_len;
    // With 2048 slots these are -2047, -1, 1 and 2047: the two ends of the accepted range and the
    // neighbours of zero.
    for (int32_t offset : {1 - counts_len, -1, 1, counts_len - 1}) {
        // 0x01 skips slot 0, and 0x06 is the ZigZag form of 3, counted in slot 1.
        const bytes r = record({0x01, 0x06}, tx::histogram_blob_cookie, 1, 1000, 3, offset);  // 3 times 1
        tx::histogram_ptr d = tx::histogram_decode_v2_buf(r.data(), r.size());
        ASSERT_TRUE(d) << offset;
        // The decoded histogram keeps no offset, so code that indexes its counts directly finds
        // them in value order.
        EXPECT_EQ(d->normalizing_index_offset, 0);
        EXPECT_EQ(tallix_histogram_value_total_count(d.get()), 3);
        EXPECT_EQ(tallix_histogram_value_min(d.get()), 1);
        EXPECT_EQ(tallix_histogram_value_max(d.get()), 1);
        EXPECT_EQ(tallix_histogram_value_at_percentile(d.get(), 50), 1);
        EXPECT_EQ(tallix_histogram_count_le_value(d.get(), 0), 0);
        // One slot is filled, so the answer is 1 although it holds three values.
        EXPECT_EQ(tallix_histogram_count_le_value(d.get(), 1), 1);
    }

    // Written by HdrHistogram 2.1.11 (Java): 3, 5 and 5 recorded between 1
    // and 100000 at 3 figures, then shiftValuesLeft(2), which leaves 12 once
    // and 20 twice and the offset 2048 in the blob. Java reads it back as
    // exactly that.
    hdr_histogram* shifted = tallix_histogram_base64_decode("HISTEwAAAAQAAAgAAAAAAwAAAAAAAAABAAAAAAABhqA/8AAAAAAAABcCDQQ=");
    ASSERT_NE(shifted, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(shifted), 3);
    EXPECT_EQ(tallix_histogram_value_min(shifted), 12);
    EXPECT_EQ(tallix_histogram_value_max(shifted), 20);
    // Of three values, 30 percent is 0.9, which rounds to the first value, 12; 50 percent is 1.5,
    // which rounds to the second, 20.
    EXPECT_EQ(tallix_histogram_value_at_percentile(shifted, 30), 12);
    EXPECT_EQ(tallix_histogram_value_at_percentile(shifted, 50), 20);
    EXPECT_EQ(tallix_histogram_count_le_value(shifted, 19), 1);
    EXPECT_EQ(tallix_histogram_count_le_value(shifted, 20), 2);
    // The sum takes each filled slot once: 12 + 20 is 32, whereas weighting by counts would give
    // 52.
    EXPECT_EQ(tallix_histogram_value_sum(shifted), 32);
    tallix_histogram_free(shifted);
}

TEST(HistogramValues, RecordingClampsAtTheHighestTrackableValue) {
    tx::histogram_ptr h = make();
    EXPECT_TRUE(tx::histogram_record(*h, 5000));
    EXPECT_TRUE(tx::histogram_record(*h, std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(h->total_count, 2);
    // Both oversized values were counted at 1000, the limit, instead of being refused.
    EXPECT_EQ(hdr_count_at_value(h.get(), 1000), 2);
    EXPECT_EQ(hdr_max(h.get()), 1000);
    // Negative values have no slot and are not clamped to 0; the refusal must leave the total as
    // it was.
    EXPECT_FALSE(tx::histogram_record(*h, -1));
    EXPECT_EQ(h->total_count, 2);

    // The very top of the 63-bit range: the last slot ends at the largest value.
    const int64_t max = std::numeric_limits<int64_t>::max();
    // With this range the last slot ends exactly at the largest int64, so the value after it
    // cannot be represented. Queries that step to the next slot's start have to cope with that.
    tx::histogram_ptr top = make(1, max, 1);
    EXPECT_TRUE(tx::histogram_record(*top, max));
    EXPECT_EQ(hdr_max(top.get()), max);
    EXPECT_EQ(tx::histogram_value_at_percentile(top.get(), 100), max);
    EXPECT_EQ(tx::histogram_count_le_value(top.get(), max), 1);
}

TEST(HistogramValues, CountAtOrBelowCountsSlotsNotValues) {
    tx::histogram_ptr h = make();
    for (int64_t v : {10, 10, 10, 20}) ASSERT_TRUE(tx::histogram_record(*h, v));
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), 5), 0);
    // 10 was recorded three times but fills one slot, so it adds 1.
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), 10), 1);
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), 15), 1);
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), 20), 2);
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), std::numeric_limits<int64_t>::max()), 2);
    EXPECT_EQ(tx::histogram_count_le_value(h.get(), std::numeric_limits<int64_t>::min()), 0);
    // Half of four values is the second in order, 10; all four reach the last, 20.
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), 50), 10);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), 100), 20);
    // Out-of-range percentiles answer as HdrHistogram does for 0 and 100.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), -5), 10);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), -inf), 10);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), 250), 20);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), inf), 20);
    // NaN compares false with every number and so slips past plain range checks. Its expected
    // answer is that of 100 percent.
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), std::nan("")), 20);
}

TEST(HistogramValues, PercentilesOfAHistogramHoldingNearly2To63Values) {
    tx::histogram_ptr h = make();
    // Together with the single 20 below, the total is exactly 2^63 - 1. As a double that becomes
    // 2^63, which no int64 holds, so the rank of a high percentile cannot simply be converted
    // back.
    ASSERT_TRUE(hdr_record_values(h.get(), 10, std::numeric_limits<int64_t>::max() - 1));
    ASSERT_TRUE(hdr_record_values(h.get(), 20, 1));
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), 50), 10);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), 100), 20);
    EXPECT_EQ(tx::histogram_value_at_percentile(h.get(), std::nan("")), 20);

    // A total that the count of a percentile, computed in double, rounds up
    // past (2^62 + 513 becomes 2^62 + 1024): the whole histogram, whose value
    // is the highest one, never one below the answers of lower percentiles.
    tx::histogram_ptr big = make();
    ASSERT_TRUE(hdr_record_values(big.get(), 3, 1));
    // Between 2^62 and 2^63 doubles lie 1024 apart. With the single 3 the total is 2^62 + 513,
    // just past the midpoint, so it rounds up to a rank higher than any value has.
    ASSERT_TRUE(hdr_record_values(big.get(), 7, (int64_t{1} << 62) + 512));
    for (double p : {50.0, 99.9999, 100.0, 250.0}) EXPECT_EQ(tx::histogram_value_at_percentile(big.get(), p), 7) << p;
    // Percentile 0 still means the first recorded value, not an empty rank before it.
    EXPECT_EQ(tx::histogram_value_at_percentile(big.get(), 0), 3);

    // The whole histogram answers its top slot's highest value also where the
    // largest value is 0 in a slot wider than one value (0 to 7 here).
    tx::histogram_ptr low = make(10, 20, 1);
    ASSERT_TRUE(hdr_record_value(low.get(), 0));
    for (double p : {0.0, 50.0, 100.0, std::nan("")}) EXPECT_EQ(tx::histogram_value_at_percentile(low.get(), p), 7) << p;
}

TEST(HistogramValues, ParametersHdrHistogramCannotBuildAreRecognised) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t lo, hi;
        int32_t sf;
        bool ok;
    };
    // The highest value must be at least twice the lowest, hence 10..20 but not 10..19. The range
    // also limits how wide slots may be: at 3 figures a bucket has 2048 slots, so with a lowest
    // value of 2^52 it would span 2^63, past int64, while 2^51 still fits.
    const std::vector<Case> cases = {
        {1, 1000, 3, true},          {10, 20, 3, true},  {10, 19, 3, false}, {0, 1000, 3, false},
        {-1, 1000, 3, false},        {1, 1000, 0, false}, {1, 1000, 6, false}, {1, max, 5, true},
        {int64_t{1} << 51, max, 3, true}, {int64_t{1} << 52, max, 3, false},
        {max / 2, max, 1, false},    {max, max, 1, false}, {1, -1, 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tx::histogram_parameters_buildable(c.lo, c.hi, c.sf), c.ok) << c.lo << " " << c.hi << " " << c.sf;
        // Building must agree with the check: a null pointer exactly where the parameters are
        // called unbuildable.
        EXPECT_EQ(static_cast<bool>(tx::histogram_make(c.lo, c.hi, c.sf)), c.ok);
    }
}

// The row of the operation table, for cells that start compact and for
// cells that start dense.
class HistogramRow : public ::testing::TestWithParam<bool> {
protected:
    // The switch outlives a single test, so it is set before any cell is created and TearDown puts
    // it back to compact for the tests that follow.
    void SetUp() override { tx::histogram_cells_start_dense(GetParam()); }
    void TearDown() override { tx::histogram_cells_start_dense(false); }
    static tx::metric_parameter para(int64_t lo, int64_t hi, int32_t sf) {
        tx::metric_parameter p{};
        p.hdr = {lo, hi, sf};
        return p;
    }
    // Owns one cell's data for the length of a test. Construction may fail without ending the
    // test, so tests look at built before using the cell, and the destructor frees only what was
    // really built.
    struct cell {
        tx::metric_measure_data d{};
        bool built = false;
        explicit cell(const tx::metric_parameter& p) { built = tx::metric_scheme_histogram_new(&d, &p); }
        ~cell() {
            if (built) tx::metric_scheme_histogram_free(&d);
        }
        void record(int64_t v) { ASSERT_EQ(tx::histogram_cell_record(d.hist, v), tx::histogram_recorded::yes); }
        // The cell as a dense histogram, whatever its form.
        tx::histogram_ptr dense() const {
            // Cells may be compact or dense, and the slot comparison needs a counts array, so both
            // forms are brought to a dense histogram, owned by the returned pointer.
            tx::histogram_ptr h = tx::histogram_cell_to_dense(d.hist);
            EXPECT_TRUE(h);
            return h;
        }
    };
};
INSTANTIATE_TEST_SUITE_P(Forms, HistogramRow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Dense" : "Compact"; });

TEST_P(HistogramRow, CellsStartInTheFormTheSwitchSays) {
    cell c(para(1, 100000, 2));
    ASSERT_TRUE(c.built);
    EXPECT_EQ(c.d.hist.is_compact(), !GetParam());
}

TEST_P(HistogramRow, CopyIsEqualAndMergeAdds) {
    const tx::metric_parameter p = para(1, 100000, 2);
    cell a(p), b(p), c(p);
    ASSERT_TRUE(a.built && b.built && c.built);
    for (int64_t v : {0, 3, 3, 999, 54321}) a.record(v);
    for (int64_t v : {3, 70000}) b.record(v);
    ASSERT_EQ(tx::metric_scheme_histogram_copy(&c.d, &a.d), 0);
    // The temporary histograms live until the end of the full statement, so the references stay
    // valid throughout the comparison.
    expect_same_slots(*c.dense(), *a.dense());
    EXPECT_EQ(text_of(*c.dense()), text_of(*a.dense()));

    ASSERT_EQ(tx::metric_scheme_histogram_merge(&a.d, &b.d), 0);
    // Taken after the merge; a dense histogram fetched earlier would not be a sound source for the
    // merged counts.
    const tx::histogram_ptr merged = a.dense();
    EXPECT_EQ(merged->total_count, 7);
    EXPECT_EQ(hdr_count_at_value(merged.get(), 3), 3);
    // At 2 figures 70000 shares a slot with 69632 to 70143, and hdr_max answers the slot's top.
    // The expected maximum is therefore read from b instead of being written as 70000.
    EXPECT_EQ(hdr_max(merged.get()), hdr_max(b.dense().get()));
    EXPECT_EQ(hdr_min(merged.get()), 0);

    char* blob = nullptr;
    size_t n = 0;
    ASSERT_TRUE(tx::metric_histogram_blob(&a.d, &blob, &n));
    // The cell's blob must equal the dense encoding whatever form the cell has, so a reader cannot
    // tell the forms apart.
    EXPECT_EQ(std::string(blob, n), text_of(*merged));
    std::free(blob);
}

// Merging differs from recording: a recorded value above the range is clamped to its limit, but a
// merged slot that the destination lacks is left out of the total. Only the 10 survives here.
TEST_P(HistogramRow, MergeDropsWhatTheDestinationCannotHold) {
    cell small(para(1, 1000, 3)), wide(para(1, 1000000, 3));
    wide.record(10);
    wide.record(500000);
    ASSERT_EQ(tx::metric_scheme_histogram_merge(&small.d, &wide.d), 0);
    EXPECT_EQ(small.dense()->total_count, 1);
    EXPECT_EQ(hdr_max(small.dense().get()), 10);
}

TEST_P(HistogramRow, UnbuildableParametersBuildNothing) {
    cell c(para(int64_t{1} << 52, std::numeric_limits<int64_t>::max(), 3));
    // With built false the destructor skips the free call, so a refused cell needs no cleaning up.
    EXPECT_FALSE(c.built);
    cell d(para(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 3));
    EXPECT_FALSE(d.built);
}

TEST_P(HistogramRow, ContainerCellsRecordCopyAndMergeThroughTheRow) {
    auto narrow = tx::metric_histogram_new("latency", 1, 1000, 3);
    auto wide = tx::metric_histogram_new("latency", 1, 1000000, 2);
    for (int64_t v : {5, 5, 700, 5000}) ASSERT_EQ(tx::metric_histogram_record(*wide, 3, v), 0);
    EXPECT_EQ(tx::metric_histogram_record(*wide, 3, -4), -1);  // refused, the cell stays
    // Four values fill three slots, those of 5, 700 and 5000.
    EXPECT_EQ(tx::metric_histogram_count_le_value(*wide, 3, 1000000), 3);
    EXPECT_EQ(tx::metric_histogram_value_at_percentile(*wide, 3, 50), 5);
    // A cell that was never recorded answers -1, which keeps it apart from a histogram whose
    // answer is 0. A negative cell number gets the same answer.
    EXPECT_EQ(tx::metric_histogram_value_at_percentile(*wide, 4, 50), -1);  // no histogram there
    EXPECT_EQ(tx::metric_histogram_count_le_value(*wide, -1, 5), -1);
    // Dereferences the cell that was found, so it may be used only for cells known to exist.
    auto dense_at = [](const tx::metric& m, int32_t id) { return tx::histogram_cell_to_dense(tx::metric_find_one_cell(m, id)->hist); };

    // A destination cell that does not exist is built with the source's parameters.
    ASSERT_EQ(tx::metric_merge_or_copy_cell(*narrow, *wide, 0, 3), 0);
    ASSERT_NE(tx::metric_find_one_cell(*narrow, 0), nullptr);
    const tx::histogram_ptr copied = dense_at(*narrow, 0);
    // The copy keeps the source's limit of 1000000, although narrow builds its own cells with
    // 1000.
    EXPECT_EQ(copied->highest_trackable_value, 1000000);
    EXPECT_EQ(text_of(*copied), text_of(*dense_at(*wide, 3)));
    // An existing one keeps its own and folds the source in.
    ASSERT_EQ(tx::metric_histogram_record(*narrow, 1, 5), 0);
    ASSERT_EQ(tx::metric_merge_or_copy_cell(*narrow, *wide, 1, 3), 0);
    const tx::histogram_ptr merged = dense_at(*narrow, 1);
    EXPECT_EQ(merged->highest_trackable_value, 1000);
    EXPECT_EQ(merged->total_count, 4);  // 5 three times and 700; 5000 does not fit
    EXPECT_EQ(hdr_count_at_value(merged.get(), 5), 3);

    auto copy = tx::metric_copy(*wide);
    char* a = nullptr;
    char* b = nullptr;
    size_t na = 0, nb = 0;
    tx::metric_get_plain_blob(*copy, 3, &a, &na);
    tx::metric_get_plain_blob(*wide, 3, &b, &nb);
    // Both pointers start as null and the calls' results are not looked at, so this is where a
    // missing blob of the copy shows.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a, na), std::string(b, nb));
    std::free(a);
    std::free(b);
    tx::metric_reset(*wide);
    // After a reset the cell answers -1, like one that never existed, and not 0 like an empty
    // histogram.
    EXPECT_EQ(tx::metric_histogram_count_le_value(*wide, 3, 5), -1);
}

TEST(HistogramDecoders, AnswerForADecodedBlob) {
    tx::histogram_ptr h = make();
    for (int64_t v : {10, 10, 10, 20}) tx::histogram_record(*h, v);
    hdr_histogram* d = tallix_histogram_base64_decode(text_of(*h).c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(d), 4);
    EXPECT_EQ(tallix_histogram_value_min(d), 10);
    EXPECT_EQ(tallix_histogram_value_max(d), 20);
    // Weighted by counts: (3 * 10 + 20) / 4 = 12.5. It is exact because these slots are one value
    // wide.
    EXPECT_DOUBLE_EQ(tallix_histogram_value_mean(d), 12.5);
    EXPECT_DOUBLE_EQ(tallix_histogram_value_stddev(d), hdr_stddev(h.get()));
    EXPECT_EQ(tallix_histogram_value_at_percentile(d, 50), 10);
    EXPECT_EQ(tallix_histogram_count_le_value(d, 15), 1);
    // Unlike the mean, the sum takes each filled slot once, giving 10 + 20.
    EXPECT_EQ(tallix_histogram_value_sum(d), 30);
    tallix_histogram_free(d);

    hdr_histogram* e = tallix_histogram_base64_decode(empty_text);
    // An empty histogram is a valid blob with a real handle. Its answers are 0, while -1 is kept
    // for having no histogram.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(e), 0);
    EXPECT_EQ(tallix_histogram_value_sum(e), 0);
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{1000}, std::numeric_limits<int64_t>::max()})
        EXPECT_EQ(tallix_histogram_count_le_value(e, v), 0);
    EXPECT_EQ(tallix_histogram_value_at_percentile(e, 99), 0);
    tallix_histogram_free(e);
}

TEST(HistogramDecoders, MeanStaysRightWhereTheValueSumPassesInt64) {
    tx::histogram_ptr h = make(1, int64_t{1} << 62, 2);
    const int64_t big = int64_t{1} << 61;
    // Eight times 2^61 is 2^64, more than int64 holds, so a mean built on an integer sum would be
    // wrong.
    ASSERT_TRUE(hdr_record_values(h.get(), big, 8));
    ASSERT_TRUE(hdr_record_values(h.get(), 1, 8));
    const double median = static_cast<double>(hdr_median_equivalent_value(h.get(), big));
    // Both values occur eight times, so the mean lies midway between them and the deviation is
    // half their distance. A slot enters these sums with its middle value, hence the median of the
    // wide slot at 2^61; 1 has a slot of its own.
    EXPECT_DOUBLE_EQ(tallix_histogram_value_mean(h.get()), (median + 1.0) / 2.0);
    // The tolerance grows with the median, since doubles of this size cannot be expected to agree
    // to a fixed small amount.
    EXPECT_NEAR(tallix_histogram_value_stddev(h.get()), (median - 1.0) / 2.0, median * 1e-12);
}

// Integer answers use -1 and floating-point ones NaN for a null handle, and freeing null must do
// nothing.
TEST(HistogramDecoders, NullHandlesAnswerNoValue) {
    EXPECT_EQ(tallix_histogram_value_at_percentile(nullptr, 50), -1);
    EXPECT_EQ(tallix_histogram_count_le_value(nullptr, 5), -1);
    EXPECT_EQ(tallix_histogram_value_min(nullptr), -1);
    EXPECT_EQ(tallix_histogram_value_max(nullptr), -1);
    EXPECT_EQ(tallix_histogram_value_total_count(nullptr), -1);
    EXPECT_EQ(tallix_histogram_value_sum(nullptr), -1);
    EXPECT_TRUE(std::isnan(tallix_histogram_value_mean(nullptr)));
    EXPECT_TRUE(std::isnan(tallix_histogram_value_stddev(nullptr)));
    tallix_histogram_free(nullptr);
}

}  // namespace
