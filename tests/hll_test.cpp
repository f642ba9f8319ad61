// The HyperLogLog sketch: register packing, adding, merging, the estimate in
// each of its ranges, and the blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "metrics/metric_types.h"
#include "metrics/st_hyperloglog.h"
#include "test_util.h"

namespace {

using test::c_text;

tx::hll_ptr make(uint8_t p) {
    tx::hll_ptr h = tx::ST_hyperloglog_new(p);
    EXPECT_NE(h, nullptr) << int{p};
    return h;
}

// A hash that lands in register idx with the given rank (1 to 65 - p).
uint64_t hash_for(unsigned p, uint64_t idx, unsigned rank) {
    const uint64_t index_bits = idx << (64 - p);
    if (rank == 65 - p) return index_bits;
    return index_bits | (uint64_t{1} << (64 - p - rank));
}

void set_all_registers(ST_hyperloglog* h, unsigned rank) {
    const unsigned p = h->cfg.precision;
    for (uint64_t i = 0; i < (uint64_t{1} << p); ++i) tx::hll_add_hash(h, hash_for(p, i, rank));
}

std::string blob_of(const ST_hyperloglog* h) {
    char* text = nullptr;
    std::size_t len = 0;
    EXPECT_TRUE(tx::ST_hyperloglog_serialize_for_networking(h, &text, &len));
    c_text owned(text);
    EXPECT_NE(text, nullptr);
    return text != nullptr ? std::string(text, len) : std::string();
}

void add_keys(ST_hyperloglog* h, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::string key = "user-" + std::to_string(i);
        tx::ST_hyperloglog_add(h, key.data(), key.size());
    }
}

TEST(HllSketch, PrecisionMustLieFrom4To18) {
    for (unsigned p : {0u, 3u, 19u, 64u, 255u}) EXPECT_EQ(tx::ST_hyperloglog_new(p), nullptr) << p;
    for (unsigned p = 4; p <= 18; ++p) {
        tx::hll_ptr h = make(static_cast<uint8_t>(p));
        EXPECT_EQ(h->cfg.precision, p);
        EXPECT_EQ(tx::ST_hyperloglog_serialized_size(h.get()), 4 * tx::hll_n_words(p) + 8);
    }
    tx::ST_hyperloglog_free(nullptr);
}

TEST(HllSketch, EmptySketchEstimatesZeroAtEveryPrecision) {
    for (unsigned p = 4; p <= 18; ++p) EXPECT_EQ(tx::ST_hyperloglog_count(make(p).get()), 0.0) << p;
}

TEST(HllSketch, OneKeyEstimatesByLinearCounting) {
    tx::hll_ptr h4 = make(4);
    EXPECT_EQ(tx::ST_hyperloglog_add(h4.get(), "a", 1), 1);
    EXPECT_DOUBLE_EQ(tx::ST_hyperloglog_count(h4.get()), 16.0 * std::log(16.0 / 15.0));
    EXPECT_NEAR(tx::ST_hyperloglog_count(h4.get()), 1.0326, 1e-4);

    tx::hll_ptr h14 = make(14);
    EXPECT_EQ(tx::ST_hyperloglog_add(h14.get(), "a", 1), 1);
    EXPECT_DOUBLE_EQ(tx::ST_hyperloglog_count(h14.get()), 16384.0 * std::log(16384.0 / 16383.0));
}

TEST(HllSketch, RepeatedKeyRaisesNothing) {
    tx::hll_ptr h = make(10);
    const std::string key = "same key";
    EXPECT_EQ(tx::ST_hyperloglog_add(h.get(), key.data(), key.size()), 1);
    const double once = tx::ST_hyperloglog_count(h.get());
    EXPECT_EQ(tx::ST_hyperloglog_add(h.get(), key.data(), key.size()), 0);
    EXPECT_EQ(tx::ST_hyperloglog_count(h.get()), once);
    // The empty key and a key with a NUL inside are keys of their own.
    EXPECT_EQ(tx::ST_hyperloglog_add(h.get(), "", 0), 1);
    EXPECT_EQ(tx::ST_hyperloglog_add(h.get(), "same\0key", 8), 1);
    EXPECT_EQ(tx::ST_hyperloglog_add(h.get(), "same\0key", 8), 0);
}

TEST(HllSketch, HashSelectsRegisterByTopBitsAndRankByLeadingZeros) {
    for (unsigned p : {4u, 11u, 18u}) {
        tx::hll_ptr h = make(static_cast<uint8_t>(p));
        const uint64_t m = uint64_t{1} << p;
        // All bits below the index zero: the largest rank, 65 - p.
        EXPECT_EQ(tx::hll_add_hash(h.get(), (m - 1) << (64 - p)), 1);
        EXPECT_EQ(tx::hll_get_register(h.get(), m - 1), 65 - p);
        // The bit right below the index set: rank 1.
        EXPECT_EQ(tx::hll_add_hash(h.get(), uint64_t{1} << (63 - p)), 1);
        EXPECT_EQ(tx::hll_get_register(h.get(), 0), 1);
        // A lower rank in the same register changes nothing; a higher one raises it.
        EXPECT_EQ(tx::hll_add_hash(h.get(), hash_for(p, m - 1, 3)), 0);
        EXPECT_EQ(tx::hll_add_hash(h.get(), hash_for(p, 0, 7)), 1);
        EXPECT_EQ(tx::hll_get_register(h.get(), 0), 7);
        for (uint64_t i = 1; i + 1 < m; ++i) ASSERT_EQ(tx::hll_get_register(h.get(), i), 0) << i;
    }
    // At precision 4 the top rank is 61.
    tx::hll_ptr h = make(4);
    tx::hll_add_hash(h.get(), 0);
    EXPECT_EQ(tx::hll_get_register(h.get(), 0), 61);
}

TEST(HllSketch, RegistersPackFiveToAWordLeavingSpareBitsZero) {
    for (unsigned p = 4; p <= 18; ++p) {
        tx::hll_ptr h = make(static_cast<uint8_t>(p));
        const std::size_t m = std::size_t{1} << p;
        set_all_registers(h.get(), 65 - p);
        const std::size_t w = tx::hll_n_words(p);
        ASSERT_EQ(w, (m + 4) / 5);
        // Every register set: the sketch has long turned dense.
        ASSERT_TRUE(tx::hll_is_dense(h.get())) << "p=" << p;
        const uint32_t* words = tx::hll_words(h.get());
        for (std::size_t i = 0; i < w; ++i) ASSERT_EQ(words[i] >> 30, 0u) << "p=" << p;
        const unsigned used_in_last = static_cast<unsigned>(m - (w - 1) * 5);
        if (used_in_last < 5) {
            EXPECT_EQ(words[w - 1] >> (6 * used_in_last), 0u) << "p=" << p;
        }
        for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(tx::hll_get_register(h.get(), i), 65 - p);
    }
    // Register 6 is slot 1 of word 1.
    tx::hll_ptr h = tx::hll_new_dense(4);
    tx::hll_add_hash(h.get(), hash_for(4, 6, 2));
    EXPECT_EQ(tx::hll_words(h.get())[1], 2u << 6);
}

TEST(HllSketch, EstimatesKnownKeySetsWithinTheirStandardError) {
    struct estimate_case {
        uint8_t p;
        std::size_t n;
    };
    const estimate_case cases[] = {
        {4, 10},     {4, 1000},   {8, 100},     {8, 1000},    {8, 5000},    {10, 700},   {10, 3000},
        {10, 20000}, {12, 10000}, {14, 1000},   {14, 40000},  {14, 60000},  {14, 100000}, {14, 1000000},
        {16, 50000}, {18, 300000}, {18, 2000000},
    };
    for (const auto& c : cases) {
        tx::hll_ptr h = make(c.p);
        add_keys(h.get(), 0, c.n);
        const double m = std::ldexp(1.0, c.p);
        const double sigma = 1.04 / std::sqrt(m);
        const double est = tx::ST_hyperloglog_count(h.get());
        EXPECT_NEAR(est / static_cast<double>(c.n), 1.0, 4 * sigma) << "p=" << int{c.p} << " n=" << c.n;
    }
}

TEST(HllSketch, EstimateRangesOfTheRawEstimate) {
    // All registers equal r at precision 4: E = (1 / (16 * 2^-r)) * (16 * (0.673 * 16)).
    const auto raw = [](unsigned r) { return (1.0 / (16.0 * std::ldexp(1.0, -static_cast<int>(r)))) * (16.0 * (0.673 * 16.0)); };
    struct range_case {
        unsigned r;
        double expected;
    };
    const tx::hll_bias_data p4 = tx::hll_bias_tables(4);
    const range_case cases[] = {
        // Up to 5m the bias is subtracted: E = 43.072 lies between sample
        // points 42 and 43, whose biases are averaged.
        {2, raw(2) - (p4.bias[42] + p4.bias[43]) / 2.0},
        // Above 5m: E itself, at every size. The hash has 64 bits, so no
        // large-range correction applies, neither above 71582788 (where one
        // for 32-bit hashes would start) nor from 2^31 - 1 up.
        {3, raw(3)},
        {20, raw(20)},
        {22, raw(22)},
        {23, raw(23)},
        {27, raw(27)},
        {28, raw(28)},
        {61, raw(61)},
    };
    for (const auto& c : cases) {
        tx::hll_ptr h = make(4);
        set_all_registers(h.get(), c.r);
        const double est = tx::ST_hyperloglog_count(h.get());
        EXPECT_TRUE(std::isfinite(est)) << c.r;
        EXPECT_EQ(est, c.expected) << c.r;
    }
    EXPECT_GT(raw(2), p4.raw_estimate[42]);
    EXPECT_LT(raw(2), p4.raw_estimate[43]);
    EXPECT_LT(raw(22), 71582788.0);
    EXPECT_GT(raw(23), 71582788.0);
    EXPECT_GT(raw(27), 71582788.0);
    EXPECT_LT(raw(27), 2147483647.0);
    EXPECT_GE(raw(28), 2147483647.0);
}

TEST(HllSketch, LargeEstimatesAtPrecision14AreTheRawEstimate) {
    // Registers 4k .. 4k + 3 hold ranks base .. base + 3, so Z = (m / 4) *
    // (2^-base + 2^-(base+1) + 2^-(base+2) + 2^-(base+3)), exact in any order.
    constexpr unsigned p = 14;
    const double m = 16384.0;
    const double alpha = 0.7213 / (1.079 / m + 1.0);
    const auto raw = [&](unsigned base) {
        double z = 0.0;
        for (unsigned k = 0; k < 4; ++k) z += std::ldexp(1.0, -static_cast<int>(base + k));
        z *= m / 4.0;
        return (1.0 / z) * (m * (alpha * m));
    };
    struct pattern_case {
        unsigned base;
        bool below_71582788;  // below the point where a correction for 32-bit hashes would start
    };
    for (const pattern_case c : {pattern_case{10, true}, pattern_case{12, false}, pattern_case{15, false},
                                 pattern_case{20, false}}) {
        tx::hll_ptr h = make(p);
        for (uint64_t i = 0; i < (uint64_t{1} << p); ++i) {
            tx::hll_add_hash(h.get(), hash_for(p, i, c.base + static_cast<unsigned>(i % 4)));
        }
        const double e = raw(c.base);
        EXPECT_EQ(e < 71582788.0, c.below_71582788) << c.base;
        EXPECT_GT(e, 5.0 * m) << c.base;
        EXPECT_EQ(tx::ST_hyperloglog_count(h.get()), e) << c.base;
    }
}

TEST(HllSketch, BiasLookupStaysInsideEveryTable) {
    // Below the first sample point: the first bias; above the last at p = 4
    // and 5 (searched one past their tables): the last bias.
    const tx::hll_bias_data p4 = tx::hll_bias_tables(4);
    EXPECT_EQ(tx::hll_bias_estimate(4, 0.0), p4.bias[0]);
    EXPECT_EQ(tx::hll_bias_estimate(4, 1e9), p4.bias.back());
    EXPECT_EQ(tx::hll_bias_estimate(5, 1e9), tx::hll_bias_tables(5).bias.back());
    // An exact hit on the first probe (point 39 of 80) averages it with its predecessor.
    EXPECT_EQ(tx::hll_bias_estimate(4, p4.raw_estimate[39]), (p4.bias[38] + p4.bias[39]) / 2.0);
    // Across each table's whole range, the inversions at p = 5 and 6
    // included, the bias is one of the table's or the mean of two neighbours.
    for (unsigned p = 4; p <= 18; ++p) {
        const tx::hll_bias_data t = tx::hll_bias_tables(p);
        double lo = t.bias[0], hi = t.bias[0];
        for (double b : t.bias) lo = std::min(lo, b), hi = std::max(hi, b);
        const double first = t.raw_estimate.front(), last = t.raw_estimate.back();
        for (int i = -10; i <= 1010; ++i) {
            const double e = first + (last - first) * i / 1000.0;
            const double b = tx::hll_bias_estimate(p, e);
            ASSERT_TRUE(b >= lo && b <= hi) << "p=" << p << " e=" << e;
        }
    }
}

TEST(HllSketch, MergeTakesRegisterMaximaAndRefusesOtherPrecisions) {
    tx::hll_ptr a = make(12), b = make(12), all = make(12);
    add_keys(a.get(), 0, 6000);
    add_keys(b.get(), 4000, 10000);
    add_keys(all.get(), 0, 10000);
    ASSERT_EQ(tx::ST_hyperloglog_merge(a.get(), b.get()), 0);
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(tx::hll_get_register(a.get(), i), tx::hll_get_register(all.get(), i)) << i;
    EXPECT_EQ(blob_of(a.get()), blob_of(all.get()));
    EXPECT_EQ(tx::ST_hyperloglog_count(a.get()), tx::ST_hyperloglog_count(all.get()));

    tx::hll_ptr p10 = make(10);
    add_keys(p10.get(), 0, 500);
    const std::string before = blob_of(all.get());
    EXPECT_EQ(tx::ST_hyperloglog_merge(all.get(), p10.get()), -1);
    EXPECT_EQ(blob_of(all.get()), before);
}

TEST(HllSketch, BlobTextsByteForByte) {
    // Both forms give the same text.
    tx::hll_ptr forms[] = {make(4), tx::hll_new_dense(4)};
    for (tx::hll_ptr& h : forms) {
        EXPECT_EQ(blob_of(h.get()), "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
        tx::hll_add_hash(h.get(), hash_for(4, 0, 1));
        tx::hll_add_hash(h.get(), hash_for(4, 6, 2));
        EXPECT_EQ(blob_of(h.get()), "AQQAAAABAAAAgAAAAAAAAAAAAAAAAAAAAA==");
        ASSERT_TRUE(tx::hll_densify(h.get()));
        ASSERT_EQ(tx::hll_words(h.get())[0], 1u);
        ASSERT_EQ(tx::hll_words(h.get())[1], 0x80u);
    }
}

TEST(HllSketch, BlobLengthsFollowThePrecision) {
    const std::size_t chars[] = {36,   52,    84,    152,   292,    564,    1108,  2200,
                                 4388, 8756, 17492, 34968, 69924, 139828, 279636};
    for (unsigned p = 4; p <= 18; ++p) {
        tx::hll_ptr h = make(static_cast<uint8_t>(p));
        add_keys(h.get(), 0, 100);
        const std::string text = blob_of(h.get());
        EXPECT_EQ(text.size(), chars[p - 4]) << p;
        EXPECT_EQ(tx::hll_blob_bytes(p), tx::ST_hyperloglog_serialized_size(h.get()) + 1);
    }
}

TEST(HllScheme, RowBuildsMergesCopiesAndSerializes) {
    tx::metric_parameter para{};
    para.hll.precision = 6;
    tx::metric_measure_data a{}, b{}, c{};
    ASSERT_TRUE(tx::metric_scheme_hll_new(&a, &para));
    ASSERT_TRUE(tx::metric_scheme_hll_new(&b, &para));
    ASSERT_TRUE(tx::metric_scheme_hll_new(&c, &para));
    add_keys(a.hll, 0, 50);
    add_keys(b.hll, 25, 75);
    EXPECT_EQ(tx::metric_scheme_hll_merge(&a, &b), 0);
    EXPECT_EQ(tx::metric_scheme_hll_copy(&c, &a), 0);
    EXPECT_EQ(blob_of(c.hll), blob_of(a.hll));

    char* text = nullptr;
    std::size_t len = 0;
    ASSERT_TRUE(tx::metric_hll_blob(&c, &text, &len));
    c_text owned(text);
    EXPECT_EQ(std::string(text, len), blob_of(a.hll));
    EXPECT_EQ(len, 84u);

    tx::metric_parameter other{};
    other.hll.precision = 7;
    tx::metric_measure_data d{};
    ASSERT_TRUE(tx::metric_scheme_hll_new(&d, &other));
    EXPECT_EQ(tx::metric_scheme_hll_merge(&a, &d), -1);
    // A copy is exact even into a record built with another precision.
    EXPECT_EQ(tx::metric_scheme_hll_copy(&d, &a), 0);
    EXPECT_EQ(d.hll->cfg.precision, 6);
    EXPECT_EQ(blob_of(d.hll), blob_of(a.hll));

    for (auto* v : {&a, &b, &c, &d}) tx::metric_scheme_hll_free(v);

    tx::metric_parameter bad{};
    bad.hll.precision = 19;
    tx::metric_measure_data e{};
    EXPECT_FALSE(tx::metric_scheme_hll_new(&e, &bad));
    EXPECT_FALSE(tx::metric_scheme_hll_new(&e, nullptr));
}

}  // namespace
