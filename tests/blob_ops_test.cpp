// Blob operations: uniting HyperLogLog blobs and adding histogram blobs give
// the blob the library exports after merging the two cells, byte for byte;
// the estimate's bounds mean what they say; bad blobs and impossible sums
// are refused with their codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tallix/tallix.h"
#include "test_util.h"

using nlohmann::json;
using test::c_text;
using test::instance_ptr;
using test::make_instance;

namespace {

constexpr const char* kEmptyP4 = "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
constexpr const char* kEmptyHist = "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA";

// Packs three bytes into four characters and pads the last group with =. For {1}, v is 0x010000,
// its top two 6-bit groups are 0 and 16, and the text is AQ==.
std::string b64(const std::vector<uint8_t>& bytes) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

// An HLL blob record of precision p whose register words are `words` (the
// rest 0), with the closing zeros.
std::string hll_blob(unsigned p, const std::map<std::size_t, uint32_t>& words) {
    // Five registers share a word, so the word count is 2^p / 5 rounded up: (16 + 4) / 5 = 4 words
    // at p 4, and 205 at p 10.
    const std::size_t n_words = ((std::size_t{1} << p) + 4) / 5;
    // 2 bytes of version and precision, the words, then 7 closing zeros: 2 + 16 + 7 = 25 bytes at
    // p 4.
    std::vector<uint8_t> bytes(4 * n_words + 9, 0);
    bytes[0] = 1;
    bytes[1] = static_cast<uint8_t>(p);
    for (const auto& [i, w] : words)
        for (int k = 0; k < 4; ++k) bytes[2 + 4 * i + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
    return b64(bytes);
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A histogram blob (lowest 1, highest 1000, 3 significant figures) whose
// slot 1 holds `count` values.
std::string hist_blob_with_count(uint64_t count) {
    std::vector<uint8_t> payload{0x01};  // one empty slot
    // Doubling maps a non-negative count to its ZigZag form; 2^62 becomes 2^63, which still fits
    // 64 bits, while 2^63 would lose its only set bit.
    uint64_t u = count << 1;             // ZigZag of a count up to 2^62
    // HdrHistogram's LEB128: 7 bits in each of the first 8 bytes, then 8.
    for (int n = 0; n < 8 && u >= 0x80; ++n) {
        // For a count of 100, u is 200: the first byte is 0x48 | 0x80 = 0xC8 and u becomes 1,
        // which ends the loop.
        payload.push_back(static_cast<uint8_t>((u & 0x7F) | 0x80));
        u >>= 7;
    }
    // After eight rounds 56 bits are gone, so the last 8 fill one whole byte with no continuation
    // flag. For 2^62 the eight bytes are 0x80, and this one is 0x80 as well.
    payload.push_back(static_cast<uint8_t>(u));
    std::vector<uint8_t> r;
    put_be(r, 0x1C849313u, 4);
    put_be(r, payload.size(), 4);
    put_be(r, 0, 4);
    put_be(r, 3, 4);
    put_be(r, 1, 8);
    put_be(r, 1000, 8);
    put_be(r, 0x3FF0000000000000u, 8);
    r.insert(r.end(), payload.begin(), payload.end());
    r.resize(r.size() + 7, 0);
    return b64(r);
}

struct unite_result {
    int rc;
    std::string blob;
};
unite_result unite(const char* a, const char* b) {
    // Start values that a success must replace and a failure must clear, so outputs left untouched
    // show up in the checks below.
    char* out = reinterpret_cast<char*>(1);
    size_t len = 1;
    const int rc = tallix_hll_blob_unite(a, b, &out, &len);
    c_text owned(out);
    if (rc != TX_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
        return {rc, {}};
    }
    EXPECT_EQ(len, std::strlen(out));
    return {rc, out};
}

// The dropped field is the number of recorded values that found no place in the sum; a refused
// call must set it to 0.
struct add_result {
    int rc;
    std::string blob;
    int64_t dropped;
};
add_result add(const char* a, const char* b) {
    char* out = reinterpret_cast<char*>(1);
    size_t len = 1;
    int64_t dropped = -1;
    const int rc = tallix_histogram_blob_add(a, b, &out, &len, &dropped);
    c_text owned(out);
    if (rc != TX_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(dropped, 0);
        return {rc, {}, dropped};
    }
    EXPECT_EQ(len, std::strlen(out));
    return {rc, out, dropped};
}

// The objects of an instance's export, keyed by their tags' text.
std::map<std::string, json> exported(const tallix* t) {
    tallix_json_exporter* e = tallix_json_exporter_new();
    c_text text(tallix_json_exporter_export(e, t, timeval{1700000000, 0}));
    tallix_json_exporter_free(e);
    // nlohmann::json sorts object keys by default, so equal tags dump to equal text and a cell has
    // the same key in different exports. A null export leaves the map empty.
    std::map<std::string, json> out;
    if (text)
        for (const json& o : json::parse(text.get())) out[o["tags"].dump()] = o;
    return out;
}

// One side of a merge: metric "users" (HLL) and "latency" (histogram) in a
// cube shared by both, cells "c" = 0 .. cells - 1.
struct side {
    int precision;
    int64_t lowest, highest;
    int figures;
    int first_key, n_keys;       // keys first_key .. first_key + n_keys - 1 per cell
    std::vector<int64_t> values;  // recorded into every cell
};

instance_ptr record(const side& s, int cells) {
    instance_ptr t = make_instance();
    tallix_tag shared = test::str_tag("svc", "api");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    // The cube is created first and users is registered before latency: the merge test reads the
    // merged sketch through the literal ids 0 and 0.
    const int users = tallix_register_hll(t.get(), "users", static_cast<uint8_t>(s.precision));
    const int latency = tallix_register_hist(t.get(), "latency", s.lowest, s.highest, s.figures);
    EXPECT_GE(cube, 0);
    EXPECT_GE(users, 0);
    EXPECT_GE(latency, 0);
    for (int c = 0; c < cells; ++c) {
        tallix_tag tag = test::int_tag("c", c);
        for (int k = s.first_key; k < s.first_key + s.n_keys; ++k) {
            // Adding c to a multiple of 7919 keeps the cells' keys apart; k = 2 in cell 1 gives
            // 15839. Both sides use this formula, so overlapping ranges of k are overlapping
            // users.
            const std::string key = test::numbered("user-", int64_t{k} * 7919 + c);
            EXPECT_EQ(tallix_hll_add(t.get(), cube, users, &tag, 1, key.data(), key.size()), TX_OK);
        }
        // Shifting by c makes the cells' histograms differ. In cell 2 the value 999 becomes 1001,
        // above the declared highest of 1000, and the call must still return TX_OK.
        for (int64_t v : s.values) EXPECT_EQ(tallix_hist_record(t.get(), cube, latency, &tag, 1, v + c), TX_OK);
    }
    return t;
}

}  // namespace

// Record into two instances, merge them with tallix_merge, export: every
// united and added blob equals the merged cell's, and the estimate of a
// united blob is the merged cell's estimate.
TEST(BlobOps, UnionsAndSumsAreTheMergedCellsBlobs) {
    const std::vector<int64_t> few{1, 2, 3, 900, 999};
    const std::vector<int64_t> wide{5, 70, 1234, 99999, 3600000000, 3599999999999};
    struct merge_case {
        const char* what;
        side a, b;
        bool same_precision;
        bool drops;  // b's histogram holds values beyond a's range
    };
    // A side lists precision, lowest, highest, figures, first key, number of keys and values, so
    // {4, 1, 1000, 3, 20, 30, few} adds keys 20 to 49.
    const merge_case cases[] = {
        {"p4, little overlap", {4, 1, 1000, 3, 0, 30, few}, {4, 1, 1000, 3, 20, 30, few}, true, false},
        {"p10, b inside a", {10, 1, 1000, 2, 0, 3000, few}, {10, 1, 1000, 2, 10, 100, {7}}, true, false},
        {"p14, disjoint", {14, 1, 3600000000000, 3, 0, 20000, wide}, {14, 1, 3600000000000, 3, 20000, 5000, wide},
         true, false},
        {"p18, five keys and many", {18, 1, 1000, 5, 0, 5, {1}}, {18, 1, 1000, 5, 0, 100000, few}, true, false},
        {"histogram ranges differ", {12, 1, 1000, 3, 0, 50, few}, {12, 1, 3600000000000, 1, 0, 50, wide}, true,
         true},
        {"precisions differ", {12, 1, 1000, 3, 0, 500, few}, {10, 1, 1000, 3, 0, 900, few}, false, false},
    };
    constexpr int kCells = 3;
    for (const merge_case& mc : cases) {
        SCOPED_TRACE(mc.what);
        instance_ptr a = record(mc.a, kCells);
        instance_ptr b = record(mc.b, kCells);
        // Both exports are taken before tallix_merge, which changes a: afterwards a's own blobs
        // could no longer be read back.
        const auto before_a = exported(a.get());
        const auto before_b = exported(b.get());
        ASSERT_EQ(tallix_merge(a.get(), b.get()), TX_OK);
        const auto merged = exported(a.get());
        ASSERT_EQ(merged.size(), size_t{kCells});
        for (const auto& [tags, object] : merged) {
            SCOPED_TRACE(tags);
            const json& fa = before_a.at(tags)["fields"];
            const json& fb = before_b.at(tags)["fields"];
            const std::string ua = fa["users"], ub = fb["users"];
            const unite_result u = unite(ua.c_str(), ub.c_str());
            if (mc.same_precision) {
                ASSERT_EQ(u.rc, TX_OK);
                EXPECT_EQ(u.blob, object["fields"]["users"]);
                tallix_hll_estimate e;
                ASSERT_EQ(tallix_hll_blob_estimate(u.blob.c_str(), 2, &e), TX_OK);
                // The tag is exported as a JSON number, so its dump is bare digits that stoi can
                // read; a quoted string would make it throw.
                tallix_tag tag = test::int_tag("c", std::stoi(object["tags"]["c"].dump()));
                tallix_tag_list cell{&tag, 1};
                double merged_estimate = -1;
                ASSERT_EQ(tallix_hll_get(a.get(), 0, 0, &cell, &merged_estimate), TX_OK);
                EXPECT_EQ(e.estimate, merged_estimate);
            } else {
                // The merge kept the destination's sketch: a is the merge's result.
                EXPECT_EQ(u.rc, TX_ERR_PRECISION_MISMATCH);
                EXPECT_EQ(ua, object["fields"]["users"]);
            }
            const std::string ha = fa["latency"], hb = fb["latency"];
            const add_result s = add(ha.c_str(), hb.c_str());
            ASSERT_EQ(s.rc, TX_OK);
            EXPECT_EQ(s.blob, object["fields"]["latency"]);
            hdr_histogram* da = tallix_histogram_base64_decode(ha.c_str());
            hdr_histogram* db = tallix_histogram_base64_decode(hb.c_str());
            hdr_histogram* ds = tallix_histogram_base64_decode(s.blob.c_str());
            ASSERT_TRUE(da && db && ds);
            // No value may vanish uncounted. Where the histogram ranges differ, a holds 5 values
            // and b 6, so the sum's count and dropped must make 11.
            EXPECT_EQ(tallix_histogram_value_total_count(ds) + s.dropped,
                      tallix_histogram_value_total_count(da) + tallix_histogram_value_total_count(db));
            EXPECT_EQ(s.dropped > 0, mc.drops);
            tallix_histogram_free(da);
            tallix_histogram_free(db);
            tallix_histogram_free(ds);
        }
    }
}

TEST(BlobOps, UniteIsRegisterWiseMaximum) {
    // p4: register 0 in word 0 bits 0-5, register 6 in word 1 bits 6-11,
    // register 15 in word 3 bits 0-5 (the last word holds one register).
    const std::string a = hll_blob(4, {{0, 3}, {1, 2u << 6}, {3, 61}});
    // Bits 24-29 of word 0 are register 4, which only b sets; in general register r sits in word r
    // / 5 at bit 6 * (r % 5).
    const std::string b = hll_blob(4, {{0, 5 | (7u << 24)}, {1, 1u << 6}});
    const unite_result u = unite(a.c_str(), b.c_str());
    ASSERT_EQ(u.rc, TX_OK);
    // Register 0 takes b's 5 over 3, register 6 takes a's 2 over 1, and registers 4 and 15 keep
    // the one value set.
    EXPECT_EQ(u.blob, hll_blob(4, {{0, 5 | (7u << 24)}, {1, 2u << 6}, {3, 61}}));
    EXPECT_EQ(unite(kEmptyP4, a.c_str()).blob, a);
    EXPECT_EQ(unite(a.c_str(), a.c_str()).blob, a);
    // The closing zeros are not needed, and the result has them.
    const std::string cut = a.substr(0, a.size() - 12);
    // The 25-byte record is 36 characters. Without the last 12, 24 characters remain, or 18 bytes:
    // the 2 header bytes and the 4 words, with exactly the closing zeros gone.
    EXPECT_EQ(unite(cut.c_str(), kEmptyP4).blob, a);
}

TEST(BlobOps, BadBlobsAreRefusedByEveryOperation) {
    const std::string good_hll = hll_blob(4, {{0, 1}});
    // The highest rank is 64 - p + 1, thus 61 at p 4 and 47 at p 18. At p 4 the last word holds
    // register 15 only, so bit 6 of word 3 would belong to a register 16 that does not exist. The
    // row cut in the registers keeps 12 bytes, of which 10 are register bytes where 16 are needed.
    const struct {
        const char* what;
        std::string text;
    } bad_hll[] = {
        {"empty", ""},
        {"not Base64", "!!!!"},
        {"version only", "AQ=="},
        {"version 2", b64({2, 4, 0, 0, 0, 0})},
        {"precision 3", b64({1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"precision 19", hll_blob(19, {})},
        {"cut in the registers", hll_blob(4, {}).substr(0, 16)},
        {"bit 30 set", hll_blob(4, {{1, 1u << 30}})},
        {"bit 31 set", hll_blob(10, {{204, 1u << 31}})},
        {"slot past the last register", hll_blob(4, {{3, 1u << 6}})},
        {"rank above 61 at p4", hll_blob(4, {{2, 62u << 12}})},
        {"rank above 47 at p18", hll_blob(18, {{52428, 48}})},
        {"histogram blob", kEmptyHist},
    };
    for (const auto& c : bad_hll) {
        SCOPED_TRACE(c.what);
        // The other operand is good, so the refusal can only come from the bad one, on either
        // side.
        EXPECT_EQ(unite(c.text.c_str(), good_hll.c_str()).rc, TX_ERR_BAD_BLOB);
        EXPECT_EQ(unite(good_hll.c_str(), c.text.c_str()).rc, TX_ERR_BAD_BLOB);
        // Filled with ones so that a refused call has to zero the fields itself.
        tallix_hll_estimate e{1, 1, 1, 1, 1};
        EXPECT_EQ(tallix_hll_blob_estimate(c.text.c_str(), 2, &e), TX_ERR_BAD_BLOB);
        EXPECT_EQ(e.estimate, 0.0);
        EXPECT_EQ(e.precision, 0);
    }
    // The largest ranks are fine.
    EXPECT_EQ(unite(hll_blob(4, {{3, 61}}).c_str(), good_hll.c_str()).rc, TX_OK);
    // Both blobs have p 18 here: good_hll has p 4 and would give TX_ERR_PRECISION_MISMATCH
    // instead.
    EXPECT_EQ(unite(hll_blob(18, {{52428, 47}}).c_str(), hll_blob(18, {}).c_str()).rc, TX_OK);

    const std::string good_hist = kEmptyHist;
    // The row cut in the header keeps 40 characters, which are 30 bytes of the 40-byte header.
    const struct {
        const char* what;
        std::string text;
    } bad_hist[] = {
        {"empty", ""},
        {"HLL blob", good_hll},
        {"wrong cookie", hist_blob_with_count(1).replace(0, 6, "HISTBA")},
        {"cut in the header", good_hist.substr(0, 40)},
        {"payload past the end", good_hist.substr(0, 54)}  // 40 bytes: the header alone,
    };
    for (const auto& c : bad_hist) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(add(c.text.c_str(), good_hist.c_str()).rc, TX_ERR_BAD_BLOB);
        EXPECT_EQ(add(good_hist.c_str(), c.text.c_str()).rc, TX_ERR_BAD_BLOB);
    }

    // Null pointers, checked first.
    char* out = nullptr;
    tallix_hll_estimate e;
    // The second blob is an empty text, itself a bad blob, yet TX_ERR_NULL_HANDLE must win.
    EXPECT_EQ(tallix_hll_blob_unite(nullptr, "", &out, nullptr), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_hll_blob_unite(kEmptyP4, kEmptyP4, nullptr, nullptr), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_histogram_blob_add(kEmptyHist, nullptr, &out, nullptr, nullptr), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_histogram_blob_add(kEmptyHist, kEmptyHist, nullptr, nullptr, nullptr), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_hll_blob_estimate(nullptr, 2, &e), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_hll_blob_estimate(kEmptyP4, 2, nullptr), TX_ERR_NULL_HANDLE);
    // Optional outputs may be null.
    ASSERT_EQ(tallix_histogram_blob_add(kEmptyHist, kEmptyHist, &out, nullptr, nullptr), TX_OK);
    EXPECT_STREQ(out, kEmptyHist);
    std::free(out);
}

TEST(BlobOps, PrecisionsMustMatchAndCountsMustFit) {
    EXPECT_EQ(unite(hll_blob(4, {}).c_str(), hll_blob(5, {}).c_str()).rc, TX_ERR_PRECISION_MISMATCH);
    EXPECT_EQ(unite(hll_blob(18, {}).c_str(), hll_blob(14, {}).c_str()).rc, TX_ERR_PRECISION_MISMATCH);
    // A bad blob is reported before the mismatch.
    EXPECT_EQ(unite(hll_blob(4, {}).c_str(), hll_blob(5, {{0, 1u << 31}}).c_str()).rc, TX_ERR_BAD_BLOB);

    const uint64_t half = uint64_t{1} << 62;
    const std::string big = hist_blob_with_count(half);
    // 2^62 + (2^62 - 1) is 2^63 - 1, the largest int64_t, so this sum just fits; 2^62 twice is
    // 2^63, one too many.
    const std::string almost = hist_blob_with_count(half - 1);
    const add_result fits = add(big.c_str(), almost.c_str());
    ASSERT_EQ(fits.rc, TX_OK);
    hdr_histogram* h = tallix_histogram_base64_decode(fits.blob.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(h), std::numeric_limits<int64_t>::max());
    tallix_histogram_free(h);
    EXPECT_EQ(add(big.c_str(), big.c_str()).rc, TX_ERR_OVERFLOW);
    EXPECT_EQ(add(fits.blob.c_str(), hist_blob_with_count(1).c_str()).rc, TX_ERR_OVERFLOW);
    // Adding an empty histogram to a full one is fine.
    EXPECT_EQ(add(fits.blob.c_str(), kEmptyHist).rc, TX_OK);
}

TEST(BlobOps, EstimateBoundsAreStandardErrorsOfTheEstimate) {
    tallix_hll_estimate e;
    ASSERT_EQ(tallix_hll_blob_estimate(kEmptyP4, 3, &e), TX_OK);
    EXPECT_EQ(e.precision, 4);
    // The relative error is 1.04 / sqrt(2^p), with sqrt(16) = 4 here and sqrt(1024) = 32 at p 10
    // below.
    EXPECT_EQ(e.relative_error, 1.04 / 4);
    EXPECT_EQ(e.estimate, 0.0);
    EXPECT_EQ(e.lower, 0.0);
    EXPECT_EQ(e.upper, 0.0);

    // Registers 0 to 4 get the ranks 1 to 5, and bits 12-17 of word 7 give register 7 * 5 + 2 = 37
    // the rank 9.
    const std::string blob = hll_blob(10, {{0, 1 | 2u << 6 | 3u << 12 | 4u << 18 | 5u << 24}, {7, 9u << 12}});
    ASSERT_EQ(tallix_hll_blob_estimate(blob.c_str(), 2, &e), TX_OK);
    EXPECT_EQ(e.estimate, tallix_hll_base64_to_count(blob.c_str()));
    EXPECT_EQ(e.relative_error, 1.04 / 32);
    // Two standard errors are 2 * 0.0325, or 6.5 % of the estimate; the comparison leaves room for
    // rounding in the last bits.
    EXPECT_DOUBLE_EQ(e.lower, e.estimate * (1 - 2 * 1.04 / 32));
    EXPECT_DOUBLE_EQ(e.upper, e.estimate * (1 + 2 * 1.04 / 32));
    ASSERT_EQ(tallix_hll_blob_estimate(blob.c_str(), 0, &e), TX_OK);
    EXPECT_EQ(e.lower, e.estimate);
    EXPECT_EQ(e.upper, e.estimate);
    // 1 - 1000 * 0.0325 is -31.5, so the lower bound would be negative without the clamp.
    ASSERT_EQ(tallix_hll_blob_estimate(blob.c_str(), 1000, &e), TX_OK);
    EXPECT_EQ(e.lower, 0.0);  // never below 0

    // The multiplier must be finite and not negative. On the first pass e still holds the results
    // of the call above, so the zero estimate shows that a refusal clears it.
    for (double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(tallix_hll_blob_estimate(blob.c_str(), bad, &e), TX_ERR_INVALID_PARAM) << bad;
        EXPECT_EQ(e.estimate, 0.0);
    }
}

// What the bounds mean: over many sketches of a count well above 2^p, the
// true count lies within 1, 2 and 3 standard errors about as often as a
// normal error would put it there (68 %, 95 %, 99.7 %).
TEST(BlobOps, BoundsCoverTheTrueCountAsOftenAsTheySay) {
    constexpr int kSketches = 300;
    constexpr int kKeys = 20000;  // about 20 * 2^10
    instance_ptr t = make_instance();
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int users = tallix_register_hll(t.get(), "users", 10);
    int within[4] = {0, 0, 0, 0};
    for (int s = 0; s < kSketches; ++s) {
        tallix_tag tag = test::int_tag("s", s);
        for (int k = 0; k < kKeys; ++k) {
            // Sketch s takes the numbers s * 20000 to s * 20000 + 19999, so no key occurs twice
            // and the 300 sketches are separate samples.
            const std::string key = test::numbered("k", int64_t{s} * kKeys + k);
            ASSERT_EQ(tallix_hll_add(t.get(), cube, users, &tag, 1, key.data(), key.size()), TX_OK);
        }
        tallix_tag_list cell{&tag, 1};
        char* text = nullptr;
        size_t len = 0;
        tallix_get_serialized_blob(t.get(), cube, users, &cell, &text, &len);
        c_text blob(text);
        ASSERT_NE(text, nullptr);
        for (int n = 1; n <= 3; ++n) {
            tallix_hll_estimate e;
            ASSERT_EQ(tallix_hll_blob_estimate(text, n, &e), TX_OK);
            within[n] += e.lower <= kKeys && kKeys <= e.upper;
        }
    }
    const double share[4] = {0, double(within[1]) / kSketches, double(within[2]) / kSketches,
                             double(within[3]) / kSketches};
    // With 300 sketches a share near 68 % scatters by about sqrt(0.68 * 0.32 / 300) = 0.027, so
    // 0.58 to 0.78 leaves more than three such deviations each way. The upper limit catches bounds
    // that are too wide.
    EXPECT_GT(share[1], 0.58);
    EXPECT_LT(share[1], 0.78);
    EXPECT_GT(share[2], 0.91);
    // At least 295 of the 300 must lie inside, since 294 / 300 is exactly 0.98 and not above it.
    EXPECT_GT(share[3], 0.98);
}
