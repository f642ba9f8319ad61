// Histogram metrics through the instance API: registration, recording,
// queries, and the blob decoders agreeing with the instance.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tallix/tallix.h"
#include "test_util.h"

using test::int_tag;
using test::str_tag;

namespace {

// Drives one histogram metric through the instance API and checks return codes, answers and blobs.
// A fixture builds an instance with one cube and one histogram, and its helpers wrap the record
// and query calls for a single integer tag, reading the cube and hist members at each call. Tests
// can therefore redirect the helpers by assigning those members, as the last one does. The
// validation tests give a call several faults at once, or vary one argument, to fix which error
// comes back.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class HistApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(t, nullptr);
        const tallix_tag shared = str_tag("service", "api");
        // The limit of 4 cells is relied on below, where a fifth set of tags has to be refused.
        cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 4);
        ASSERT_GE(cube, 0);
        hist = tallix_register_hist(t, "latency", 1, 1000, 3);
        ASSERT_GE(hist, 0);
    }
    void TearDown() override { tallix_free(t); }

    // Returns the raw result code, so tests can check refusals as well as successes. The queries
    // below likewise pass negative error codes through in place of an answer.
    int record(int64_t value, long long cell = 1) {
        tallix_tag tag = int_tag("cell", cell);
        return tallix_hist_record(t, cube, hist, &tag, 1, value);
    }
    int64_t percentile(double p, long long cell = 1) {
        tallix_tag tag = int_tag("cell", cell);
        tallix_tag_list list{&tag, 1};
        return tallix_hist_value_at_percentile(t, cube, hist, &list, p);
    }
    int64_t count_le(int64_t v, long long cell = 1) {
        tallix_tag tag = int_tag("cell", cell);
        tallix_tag_list list{&tag, 1};
        return tallix_hist_count_le_value(t, cube, hist, &list, v);
    }
    // Copies the text by its reported length and frees the buffer, which the caller owns. An empty
    // string means that no blob was produced.
    std::string blob(long long cell = 1) {
        tallix_tag tag = int_tag("cell", cell);
        tallix_tag_list list{&tag, 1};
        char* text = nullptr;
        size_t n = 0;
        tallix_get_serialized_blob(t, cube, hist, &list, &text, &n);
        if (text == nullptr) return {};
        std::string s(text, n);
        std::free(text);
        return s;
    }

    // Created with the fixture object, before SetUp runs, which is why SetUp checks it first. Each
    // test gets its own fixture and so its own instance.
    tallix* t = tallix_new();
    int cube = -1;
    int hist = -1;
};

TEST_F(HistApi, RegistrationRefusesParametersNoHistogramCanHave) {
    struct Case {
        int64_t lo, hi;
        int32_t sf;
        bool ok;
    };
    // The lowest value must be at least 1, the figures 1 to 5, and the highest at least twice the
    // lowest: 10..19 is refused, 10..20 accepted. The layout must also fit 64 bits. Three figures
    // take 2048 sub-buckets, so a lowest value of 2^51 reaches 2^62 and fits, while 2^52 would
    // reach 2^63. kMax / 2 passes the factor of two and is refused for its layout alone.
    const std::vector<Case> cases = {
        {0, 1000, 3, false},       {-7, 1000, 3, false},      {1, 1000, 0, false},
        {1, 1000, 6, false},       {10, 19, 3, false},        {10, 20, 3, true},
        {1, kMax, 5, true},        {int64_t{1} << 51, kMax, 3, true},
        // HdrHistogram has no 64-bit layout for these.
        {int64_t{1} << 52, kMax, 3, false},
        {kMax / 2, kMax, 1, false},
        {kMax, kMax, 1, false},
    };
    // Ids are handed out consecutively. The expected id moves on only after a success, so a
    // refused registration that used one up would break the next accepted case.
    int next = hist + 1;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string name = "h";
        name += std::to_string(i);
        const int id = tallix_register_hist(t, name.c_str(), c.lo, c.hi, c.sf);
        if (c.ok) {
            EXPECT_EQ(id, next++) << name;
        } else {
            EXPECT_EQ(id, TX_ERR_INVALID_PARAM) << name;
            EXPECT_EQ(tallix_get_metric_type(t, next), -1) << name;  // nothing registered
        }
    }
    // Instance first, then the name, then the parameters.
    EXPECT_EQ(tallix_register_hist(nullptr, "x", 0, 0, 0), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_register_hist(t, "latency", 0, 0, 0), TX_ERR_INVALID_KEY);
    // The refused duplicate has not disturbed the metric that already owns the name.
    EXPECT_EQ(tallix_get_metric_type(t, hist), METRIC_TYPE_HISTOGRAM);
}

TEST_F(HistApi, RecordingAndQueriesAnswerSlotsAndPercentiles) {
    // Percentiles weigh every recording, but count_le counts distinct slots. The four recordings
    // fill two slots, so count_le(15) is 1 although three values lie below it, and the 50th
    // percentile is the second of four values, 10.
    for (int64_t v : {10, 10, 10, 20}) ASSERT_EQ(record(v), TX_OK);
    EXPECT_EQ(count_le(5), 0);
    EXPECT_EQ(count_le(15), 1);
    EXPECT_EQ(count_le(20), 2);
    EXPECT_EQ(count_le(kMax), 2);
    EXPECT_EQ(percentile(50), 10);
    EXPECT_EQ(percentile(100), 20);

    ASSERT_EQ(record(5000, 2), TX_OK);  // above the highest trackable value: counts as 1000
    EXPECT_EQ(percentile(100, 2), 1000);
    // At 3 figures from 1, the values 999 and 1000 have separate slots, so these two counts show
    // that the value landed exactly on 1000.
    EXPECT_EQ(count_le(999, 2), 0);
    EXPECT_EQ(count_le(1000, 2), 1);
}

TEST_F(HistApi, NegativeValueIsRefusedButLeavesAnEmptyCell) {
    // The cell and its histogram exist after the refusal, so queries answer 0 here. A cell that
    // was never made would give TX_ERR_INVALID_TAG.
    EXPECT_EQ(record(-1), TX_ERR_INVALID_PARAM);
    for (double p : {0.0, 50.0, 100.0}) EXPECT_EQ(percentile(p), 0) << p;
    for (int64_t v : {int64_t{0}, int64_t{1}, kMax}) EXPECT_EQ(count_le(v), 0) << v;
    const std::string text = blob();
    // Compares the whole text, so any change to the serialized form of an empty histogram shows up
    // here.
    EXPECT_EQ(text, "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA");
}

TEST_F(HistApi, RecordingValidatesInOrder) {
    const int counter = tallix_register_counter(t, "requests");
    const tallix_tag shared = str_tag("service", "topk");
    const int topk = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, 8);
    ASSERT_GE(topk, 0);
    tallix_tag tag = int_tag("cell", 1);
    EXPECT_EQ(tallix_hist_record(nullptr, cube, hist, &tag, 1, 1), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_hist_record(t, -1, hist, &tag, 1, 1), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(tallix_hist_record(t, 99, hist, &tag, 1, 1), TX_ERR_INVALID_CUBE_ID);
    // A metric id is refused in the same way when it names a counter, lies past the last metric or
    // is negative.
    EXPECT_EQ(tallix_hist_record(t, cube, counter, &tag, 1, 1), TX_ERR_INVALID_METRIC_ID);
    EXPECT_EQ(tallix_hist_record(t, cube, 99, &tag, 1, 1), TX_ERR_INVALID_METRIC_ID);
    EXPECT_EQ(tallix_hist_record(t, cube, -1, &tag, 1, 1), TX_ERR_INVALID_METRIC_ID);
    EXPECT_EQ(tallix_hist_record(t, topk, hist, &tag, 1, 1), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(tallix_get_used_sampling(t, topk), 0);  // no cell was made
    // Bad tags are reported before the mode of the cube.
    tallix_tag bad = str_tag("cell", nullptr);
    EXPECT_EQ(tallix_hist_record(t, topk, hist, &bad, 1, 1), TX_ERR_INVALID_TAG);
    EXPECT_EQ(tallix_hist_record(t, cube, hist, &bad, 1, 1), TX_ERR_INVALID_TAG);

    // The cube holds 4 cells; a fifth set of tags is refused and recorded nowhere.
    for (long long c = 1; c <= 4; ++c) ASSERT_EQ(record(c, c), TX_OK);
    EXPECT_EQ(record(5, 5), TX_ERR_FAILED);
    EXPECT_EQ(percentile(100, 5), TX_ERR_INVALID_TAG);
    // A full cube still accepts recordings for tags it already holds.
    EXPECT_EQ(record(7, 4), TX_OK);
}

TEST_F(HistApi, QueriesValidateInOrder) {
    const int counter = tallix_register_counter(t, "requests");
    const int unused = tallix_register_hist(t, "unused", 1, 1000, 3);
    tallix_tag tag = int_tag("cell", 1);
    // Creates cell 1 through the counter only, so that a cell without a histogram can be told
    // apart from a missing cell below.
    ASSERT_EQ(tallix_counter_incrby(t, cube, counter, &tag, 1, 1), TX_OK);
    tallix_tag_list list{&tag, 1};
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // would have different types and could not share one list.
    for (auto q : {+[](const tallix* i, int c, int m, const tallix_tag_list* l) {
                       return tallix_hist_value_at_percentile(i, c, m, l, 50);
                   },
                   +[](const tallix* i, int c, int m, const tallix_tag_list* l) {
                       return tallix_hist_count_le_value(i, c, m, l, 50);
                   }}) {
        EXPECT_EQ(q(nullptr, cube, hist, &list), TX_ERR_NULL_HANDLE);
        EXPECT_EQ(q(t, 99, hist, &list), TX_ERR_INVALID_CUBE_ID);
        EXPECT_EQ(q(t, cube, unused, &list), TX_ERR_INVALID_METRIC_ID);   // not used in the cube
        EXPECT_EQ(q(t, cube, counter, &list), TX_ERR_INVALID_METRIC_ID);  // not a histogram
        EXPECT_EQ(q(t, cube, 99, &list), TX_ERR_INVALID_METRIC_ID);
        // Goes to cell 2 on purpose: the metric becomes used in the cube while cell 1 still has no
        // histogram. The second pass merely records there again.
        ASSERT_EQ(record(3, 2), TX_OK);                                   // the metric is used now
        EXPECT_EQ(q(t, cube, hist, &list), TX_ERR_INVALID_TAG);          // the cell has no histogram
        EXPECT_EQ(q(t, cube, hist, nullptr), TX_ERR_INVALID_TAG);
        tallix_tag other = int_tag("cell", 42);
        tallix_tag_list missing{&other, 1};
        EXPECT_EQ(q(t, cube, hist, &missing), TX_ERR_INVALID_TAG);       // no such cell
    }
}

TEST_F(HistApi, DecodedBlobsAgreeWithTheInstance) {
    // The fixture's cube is replaced by a larger one with a wider metric. Assigning cube and hist
    // makes the helpers use the new pair.
    ASSERT_EQ(tallix_destroy_cube(t, cube), TX_OK);
    const tallix_tag shared = str_tag("service", "wide");
    cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 100);
    hist = tallix_register_hist(t, "latency_ns", 100, 60000000000, 3);
    ASSERT_GE(hist, 0);
    // A fixed, nonzero start for the xorshift steps below: the stream is the same on every run,
    // and a zero state would stay zero forever.
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 5000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift runs from 0 to 36, which spreads the values over many magnitudes, from 0 up to
        // 2^36 - 1 = 68719476735. That is above the metric's highest value of 60000000000, so
        // clamping can occur too. x % 3 picks the cell.
        ASSERT_EQ(record(static_cast<int64_t>(x % (uint64_t{1} << (x % 37))), static_cast<long long>(x % 3)), TX_OK);
    }
    for (long long cell = 0; cell < 3; ++cell) {
        const std::string text = blob(cell);
        ASSERT_FALSE(text.empty());
        hdr_histogram* h = tallix_histogram_base64_decode(text.c_str());
        ASSERT_NE(h, nullptr);
        // The decoded histogram has to give the same answers as the live cell, the ends 0 and 100
        // included.
        for (double p : {0.0, 1.0, 25.0, 50.0, 90.0, 99.0, 99.99, 100.0})
            EXPECT_EQ(tallix_histogram_value_at_percentile(h, p), percentile(p, cell)) << p;
        // The values include both sides of the lowest trackable value, 99 and 100, the highest
        // one, and kMax far above the range.
        for (int64_t v : {int64_t{0}, int64_t{99}, int64_t{100}, int64_t{12345}, int64_t{1} << 30,
                          int64_t{60000000000}, kMax})
            EXPECT_EQ(tallix_histogram_count_le_value(h, v), count_le(v, cell)) << v;
        EXPECT_EQ(tallix_histogram_value_max(h), percentile(100, cell));
        tallix_histogram_free(h);
    }
}

}  // namespace
