// HyperLogLog estimates, exactly, at every precision from 4 to 18: fixed
// register patterns, given to the decoder as blobs and to the sketch register
// by register, against the estimate worked out here from the estimator's
// formula and the published bias data (data/hllpp_bias_tables.json).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics/st_hyperloglog.h"
#include "support/cr_log.h"
#include "tallix/tallix.h"
#include "test_util.h"
#include "utils/base64.h"

namespace {

struct bias_data {
    std::vector<double> raw, bias;
};

const bias_data& published(unsigned p) {
    static const std::vector<bias_data> tables = [] {
        std::ifstream in(TALLIX_HLLPP_DATA);
        const nlohmann::json j = nlohmann::json::parse(in);
        std::vector<bias_data> t;
        for (unsigned q = 4; q <= 18; ++q) {
            const std::string key = std::to_string(q);
            t.push_back({j.at("raw_estimate").at(key).get<std::vector<double>>(),
                         j.at("bias").at(key).get<std::vector<double>>()});
        }
        return t;
    }();
    return tables.at(p - 4);
}

// Which formula gives the estimate.
enum class range { linear_counting, bias_corrected, raw };

struct estimate {
    double value;
    double raw;  // the harmonic-mean estimate before any correction
    range used;
};

// The bias at raw estimate e: a bisection over the first n sample points
// (80 at p = 4, 160 at p = 5, 200 above; one past the table at p = 4 and 5,
// one short of the 201-point tables), then the bias of the point found
// averaged with its predecessor's; the first point's and the last point's
// biases stand alone.
double bias_at(unsigned p, double e) {
    const bias_data& t = published(p);
    const int n = p == 4 ? 80 : p == 5 ? 160 : 200;
    int low = 0, high = n - 1, found = -1;
    while (low < high && found < 0) {
        const int mid = (low + high) / 2;
        if (e > t.raw[size_t(mid)])
            low = mid + 1;
        else if (t.raw[size_t(mid)] != e)
            high = mid - 1;
        else
            found = mid;
    }
    const size_t at = size_t(found >= 0 ? found : low);
    if (at == 0) return t.bias[0];
    if (at == t.bias.size()) return t.bias.back();
    return (t.bias[at - 1] + t.bias[at]) / 2;
}

estimate expected_estimate(unsigned p, const std::vector<unsigned>& registers) {
    const double m = std::ldexp(1.0, int(p));
    const double alpha = p == 4 ? 0.673 : p == 5 ? 0.697 : p == 6 ? 0.709 : 0.7213 / (1.079 / m + 1);
    double z = 0.0;
    size_t zeros = 0;
    for (unsigned r : registers) {
        z += std::ldexp(1.0, -int(r));
        zeros += r == 0;
    }
    const double raw = (1 / z) * (m * (alpha * m));
    double e = raw;
    if (e <= 5 * m) e -= bias_at(p, e);
    if (e <= 5 * m / 2 && zeros > 0) return {m * test::cr_log(m / double(zeros)), raw, range::linear_counting};
    return {e, raw, raw <= 5 * m ? range::bias_corrected : range::raw};
}

// The blob text of these registers: version 1, the precision, the registers
// five to a big-endian word, seven zero bytes.
std::string blob_of(unsigned p, const std::vector<unsigned>& registers) {
    const size_t words = (registers.size() + 4) / 5;
    std::vector<uint8_t> bytes(4 * words + 9, 0);
    bytes[0] = 1;
    bytes[1] = uint8_t(p);
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        for (size_t k = 0; k < 5 && 5 * w + k < registers.size(); ++k) word |= uint32_t(registers[5 * w + k]) << (6 * k);
        for (size_t b = 0; b < 4; ++b) bytes[2 + 4 * w + b] = uint8_t(word >> (24 - 8 * b));
    }
    size_t len = 0;
    test::c_text text(tx::b64_encode(bytes.data(), bytes.size(), &len));
    return std::string(text.get(), len);
}

// A sketch whose register i holds registers[i], filled through the hash.
tx::hll_ptr sketch_of(unsigned p, const std::vector<unsigned>& registers) {
    tx::hll_ptr h = tx::ST_hyperloglog_new(uint8_t(p));
    for (size_t i = 0; i < registers.size(); ++i) {
        const unsigned r = registers[i];
        if (r == 0) continue;
        const uint64_t index_bits = uint64_t(i) << (64 - p);
        tx::hll_add_hash(h.get(), r == 65 - p ? index_bits : index_bits | (uint64_t{1} << (64 - p - r)));
    }
    return h;
}

struct pattern {
    const char* name;
    range expected;
    // The rank of register i of m at precision p.
    std::function<unsigned(unsigned p, size_t i, size_t m)> rank;
};

// Ranks 2, 3 and 4 mixed so that the raw estimate lies just at or below 5m:
// 16 Z = m + b + 3a for a registers at 2 and b at 3, and the estimate is at
// most 5m once 16 Z reaches 3.2 alpha m.
unsigned just_below_five_m(unsigned p, size_t i, size_t m) {
    const double md = double(m);
    const double alpha = p == 4 ? 0.673 : p == 5 ? 0.697 : p == 6 ? 0.709 : 0.7213 / (1.079 / md + 1);
    const size_t x = size_t(std::ceil(3.2 * alpha * md - md));
    const size_t a = x / 3, b = x - 3 * a;
    return i < a ? 2 : i < a + b ? 3 : 4;
}

const pattern patterns[] = {
    {"one register at 1", range::linear_counting, [](unsigned, size_t i, size_t) { return i == 0 ? 1u : 0u; }},
    {"an eighth at 1 to 3", range::linear_counting,
     [](unsigned, size_t i, size_t m) { return i < m / 8 ? 1u + unsigned(i % 3) : 0u; }},
    {"every other at 6", range::linear_counting, [](unsigned, size_t i, size_t) { return i % 2 ? 6u : 0u; }},
    {"three in four at 2", range::linear_counting, [](unsigned, size_t i, size_t) { return i % 4 ? 2u : 0u; }},
    {"all at 1", range::bias_corrected, [](unsigned, size_t, size_t) { return 1u; }},
    {"1, 2, 3 in turn", range::bias_corrected, [](unsigned, size_t i, size_t) { return 1u + unsigned(i % 3); }},
    // Some registers empty, yet the corrected estimate is above 2.5m.
    {"fifteen in sixteen at 3", range::bias_corrected, [](unsigned, size_t i, size_t) { return i % 16 ? 3u : 0u; }},
    {"the top rank twice, 2 elsewhere", range::bias_corrected,
     [](unsigned p, size_t i, size_t m) { return i == 0 || i == m - 1 ? 65u - p : 2u; }},
    // Above the last sample point consulted (at p = 4 and 5 above the table).
    {"just below 5m", range::bias_corrected, just_below_five_m},
    {"all at 4", range::raw, [](unsigned, size_t, size_t) { return 4u; }},
    {"1 to 20 scattered", range::raw,
     [](unsigned, size_t i, size_t) { return 1u + unsigned(((uint64_t(i) * 2654435761u) >> 7) % 20); }},
    {"all at 8", range::raw, [](unsigned, size_t, size_t) { return 8u; }},
    // Every rank from 0 to the top, some registers empty.
    {"0 to the top scattered", range::raw,
     [](unsigned p, size_t i, size_t) { return unsigned(((uint64_t(i) * 40503u) >> 3) % (66 - p)); }},
};

TEST(HllEstimate, FixedRegisterPatternsAtEveryPrecision) {
    for (unsigned p = 4; p <= 18; ++p) {
        const size_t m = size_t{1} << p;
        for (const pattern& pat : patterns) {
            SCOPED_TRACE(std::string(pat.name) + " at precision " + std::to_string(p));
            std::vector<unsigned> registers(m);
            for (size_t i = 0; i < m; ++i) registers[i] = pat.rank(p, i, m);
            const estimate want = expected_estimate(p, registers);
            // Each pattern shows the range it is named for, and stays at or
            // below 2^31 / 30, where a large-range correction could begin.
            ASSERT_EQ(int(want.used), int(pat.expected));
            ASSERT_LE(want.raw, 71582788.0);

            const std::string text = blob_of(p, registers);
            EXPECT_EQ(tallix_hll_base64_to_count(text.c_str()), want.value);

            tx::hll_ptr h = sketch_of(p, registers);
            EXPECT_EQ(tx::ST_hyperloglog_count(h.get()), want.value);
            char* own = nullptr;
            size_t len = 0;
            ASSERT_TRUE(tx::ST_hyperloglog_serialize_for_networking(h.get(), &own, &len));
            test::c_text owned(own);
            EXPECT_EQ(std::string(own, len), text);
        }
    }
}

}  // namespace
