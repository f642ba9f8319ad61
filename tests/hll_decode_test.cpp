// Reading HyperLogLog blob texts back: telling them apart, estimating from
// them, and refusing texts that hold no sketch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "metrics/python_api_hll.h"
#include "metrics/st_hyperloglog.h"
#include "tallix/tallix.h"
#include "utils/base64.h"
#include "test_util.h"

namespace {

using test::c_text;

std::string b64(const std::vector<uint8_t>& bytes) {
    std::size_t len = 0;
    c_text text(tx::b64_encode(bytes.data(), bytes.size(), &len));
    return std::string(text.get(), len);
}

std::string blob_of(const ST_hyperloglog* h) {
    char* text = nullptr;
    std::size_t len = 0;
    EXPECT_TRUE(tx::ST_hyperloglog_serialize_for_networking(h, &text, &len));
    c_text owned(text);
    return std::string(text, len);
}

// Blob record of precision p: version, precision, W words of `word`, then `tail` zero bytes.
std::vector<uint8_t> record(uint8_t version, uint8_t p, uint32_t word, std::size_t n_words, std::size_t tail = 7) {
    std::vector<uint8_t> bytes{version, p};
    for (std::size_t i = 0; i < n_words; ++i) {
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(word >> s));
    }
    bytes.insert(bytes.end(), tail, 0);
    return bytes;
}

const char* const k_empty_p4 = "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

TEST(HllDecode, TellsHllBlobsFromOtherTexts) {
    struct is_case {
        const char* text;
        bool hll;
    };
    const is_case cases[] = {
        {k_empty_p4, true},
        {"AQ==", true},
        {"AQ", true},         // one byte out of two characters
        {"AQQAAAABAAAAgAAAAAAAAAAAAAAAAAAAAA==", true},
        // Histogram blobs begin with the byte 0x1C, so their texts with "HIST".
        {"HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA", false},
        {"HISTEwAAAAIAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAECAAAAAAAAAA==", false},
        {"HIST", false},
        {"", false},
        {"A", false},         // a lone character gives no byte
        {"Ag==", false},      // version 2
        {" AQ==", false},
        {"=AQ=", false},
        {"\xFF\xFE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tallix_is_hll(c.text), c.hll) << '"' << c.text << '"';
    EXPECT_FALSE(tallix_is_hll(nullptr));
}

TEST(HllDecode, EstimatesFromRealBlobsAsFromTheSketch) {
    EXPECT_EQ(tallix_hll_base64_to_count(k_empty_p4), 0.0);
    for (unsigned p : {4u, 9u, 14u, 18u}) {
        tx::hll_ptr h = tx::ST_hyperloglog_new(static_cast<uint8_t>(p));
        for (int i = 0; i < 5000; ++i) {
            const std::string key = std::to_string(i * 7919);
            tx::ST_hyperloglog_add(h.get(), key.data(), key.size());
        }
        const std::string text = blob_of(h.get());
        EXPECT_TRUE(tallix_is_hll(text.c_str()));
        EXPECT_EQ(tallix_hll_base64_to_count(text.c_str()), tx::ST_hyperloglog_count(h.get())) << p;

        tx::hll_ptr back = tx::hll_base64_decode(text.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->cfg.precision, p);
        for (std::size_t i = 0; i < (std::size_t{1} << p); ++i)
            ASSERT_EQ(tx::hll_get_register(back.get(), i), tx::hll_get_register(h.get(), i));
        tallix_hll_free(back.release());
    }
    tallix_hll_free(nullptr);
}

TEST(HllDecode, LargeEstimatesAreTheRawEstimate) {
    // Every register of a precision-4 sketch at rank 23: E = 2^23 * (16 * (0.673 * 16)) / 16,
    // above 71582788, the start of the large-range correction of 32-bit hashes,
    // which a 64-bit hash does not need.
    tx::hll_ptr h = tx::ST_hyperloglog_new(4);
    for (uint64_t i = 0; i < 16; ++i) tx::hll_add_hash(h.get(), (i << 60) | (uint64_t{1} << (60 - 23)));
    const double e = (1.0 / (16.0 * std::ldexp(1.0, -23))) * (16.0 * (0.673 * 16.0));
    ASSERT_GT(e, 71582788.0);
    EXPECT_EQ(tallix_hll_base64_to_count(blob_of(h.get()).c_str()), e);
}

TEST(HllDecode, ClosingZeroBytesAreNotNeeded) {
    // Register words only, as 4 * W + 2 bytes; register 0 at 1 in every word
    // (slot 0 of each word) leaves 16 - 4 registers empty at precision 4.
    const std::string text = b64(record(1, 4, 1, tx::hll_n_words(4), 0));
    EXPECT_DOUBLE_EQ(tallix_hll_base64_to_count(text.c_str()), 16.0 * std::log(16.0 / 12.0));
    // Bytes after the record change nothing.
    const std::string longer = b64(record(1, 4, 1, tx::hll_n_words(4), 40));
    EXPECT_EQ(tallix_hll_base64_to_count(longer.c_str()), tallix_hll_base64_to_count(text.c_str()));
}

TEST(HllDecode, TextsWithoutASketchGiveMinusOne) {
    const std::size_t w4 = tx::hll_n_words(4);
    const std::string full = b64(record(1, 4, 0, w4, 0));
    struct bad_case {
        std::string text;
        const char* why;
    };
    const bad_case cases[] = {
        {b64(record(2, 4, 0, w4)), "version 2"},
        {b64(record(0, 4, 0, w4)), "version 0"},
        {b64(record(1, 3, 0, w4)), "precision 3"},
        {b64(record(1, 19, 0, 52429)), "precision 19"},
        {b64(record(1, 255, 0, w4)), "precision 255"},
        {b64(record(1, 4, 0, w4 - 1, 3)), "one word short"},
        {full.substr(0, full.size() - 2), "cut inside the last word"},
        {b64(record(1, 18, 0, tx::hll_n_words(18) - 1, 3)), "cut short at precision 18"},
        {"AQQ=", "version and precision only"},
        {"AQ==", "version only"},
        {"", "empty text"},
        {"not base64 at all", "stops at the first space"},
        {"AQQA AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "white space inside"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tallix_hll_base64_to_count(c.text.c_str()), -1.0) << c.why;
        EXPECT_EQ(tx::hll_base64_decode(c.text.c_str()), nullptr) << c.why;
    }
    EXPECT_EQ(tallix_hll_base64_to_count(nullptr), -1.0);
    EXPECT_EQ(tallix_hll_base64_to_count(full.c_str()), 0.0);
}

TEST(HllDecode, ForeignRegisterBitsNeverBreakTheEstimate) {
    // Words with every bit set: registers at 63 (above any rank) and the
    // spare bits set. The estimate reads the six-bit registers only.
    for (unsigned p : {4u, 10u, 18u}) {
        const std::string text = b64(record(1, static_cast<uint8_t>(p), 0xFFFFFFFFu, tx::hll_n_words(p)));
        const double est = tallix_hll_base64_to_count(text.c_str());
        const double m = std::ldexp(1.0, static_cast<int>(p));
        const double alpha = p == 4 ? 0.673 : 0.7213 / (1.079 / m + 1.0);
        EXPECT_DOUBLE_EQ(est, (1.0 / (m * std::ldexp(1.0, -63))) * (m * (alpha * m))) << p;
    }
}

}  // namespace
