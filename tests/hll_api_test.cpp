// The HyperLogLog metric through the instance API: registration, recording,
// reading, and the blob the decoders read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_hll.h"
#include "metrics/st_hyperloglog.h"
#include "tallix/tallix.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

using test::c_text;

struct HllApi : ::testing::Test {
    instance_ptr t = make_instance();
    int cube = -1, small = -1, topk = -1;
    int hits = -1, users = -1, users_p4 = -1;
    std::vector<tallix_tag> page_a = {str_tag("page", "/a")};
    std::vector<tallix_tag> page_b = {str_tag("page", "/b"), int_tag("code", 200)};

    void SetUp() override {
        tallix_tag shared = str_tag("service", "api");
        cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        tallix_tag shared_small = str_tag("service", "small");
        small = tallix_create_cube(t.get(), &shared_small, 1, SAMPLING_MODE_COMPREHENSIVE, 1);
        tallix_tag shared_topk = str_tag("service", "top");
        topk = tallix_create_cube(t.get(), &shared_topk, 1, SAMPLING_MODE_TOPK, 4);
        hits = tallix_register_counter(t.get(), "hits");
        users = tallix_register_hll(t.get(), "users", 14);
        users_p4 = tallix_register_hll(t.get(), "users_p4", 4);
        ASSERT_GE(cube, 0);
        ASSERT_GE(small, 0);
        ASSERT_GE(topk, 0);
        ASSERT_EQ(users, 1);
        ASSERT_EQ(users_p4, 2);
    }

    int add(int c, int metric, const std::vector<tallix_tag>& tags, const std::string& key) {
        return tallix_hll_add(t.get(), c, metric, tags.data(), tags.size(), key.data(), key.size());
    }
    int get(int c, int metric, std::vector<tallix_tag>& tags, double* value) {
        tallix_tag_list list = {tags.data(), tags.size()};
        return tallix_hll_get(t.get(), c, metric, &list, value);
    }
    std::string blob(int c, int metric, std::vector<tallix_tag>& tags) {
        tallix_tag_list list = {tags.data(), tags.size()};
        char* text = nullptr;
        size_t size = 99;
        tallix_get_serialized_blob(t.get(), c, metric, &list, &text, &size);
        c_text owned(text);
        if (text == nullptr) {
            EXPECT_EQ(size, 0u);
            return {};
        }
        EXPECT_EQ(size, std::strlen(text));
        return std::string(text, size);
    }
};

TEST_F(HllApi, RegistrationChecksNameAndPrecision) {
    struct reg_case {
        tallix* instance;
        const char* name;
        unsigned precision;
        int expected;
    };
    const reg_case cases[] = {
        {nullptr, "x", 10, TX_ERR_NULL_HANDLE},
        {t.get(), "users", 10, TX_ERR_INVALID_KEY},  // taken by an HLL metric
        {t.get(), "hits", 10, TX_ERR_INVALID_KEY},   // taken by a counter
        {t.get(), "p3", 3, TX_ERR_INVALID_PARAM},
        {t.get(), "p19", 19, TX_ERR_INVALID_PARAM},
        {t.get(), "p0", 0, TX_ERR_INVALID_PARAM},
        {t.get(), "p255", 255, TX_ERR_INVALID_PARAM},
        {t.get(), nullptr, 10, TX_ERR_INVALID_PARAM},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tallix_register_hll(c.instance, c.name, static_cast<uint8_t>(c.precision)), c.expected)
            << (c.name ? c.name : "(null)");
    }
    // Nothing was registered by the refusals: ids go on from 3.
    EXPECT_EQ(tallix_register_hll(t.get(), "p4", 4), 3);
    EXPECT_EQ(tallix_register_hll(t.get(), "p18", 18), 4);
    EXPECT_EQ(tallix_get_metric_type(t.get(), 4), METRIC_TYPE_HLL);
    EXPECT_STREQ(tallix_get_metric_name(t.get(), 3), "p4");
}

TEST_F(HllApi, RecordingValidatesInOrder) {
    const std::string key = "k";
    struct add_case {
        tallix* instance;
        int cube_id, metric_id;
        int expected;
    };
    const add_case cases[] = {
        {nullptr, cube, users, TX_ERR_NULL_HANDLE},
        {t.get(), -1, users, TX_ERR_INVALID_CUBE_ID},
        {t.get(), 99, users, TX_ERR_INVALID_CUBE_ID},
        {t.get(), cube, hits, TX_ERR_INVALID_METRIC_ID},  // a counter
        {t.get(), cube, 3, TX_ERR_INVALID_METRIC_ID},     // not registered
        {t.get(), cube, -1, TX_ERR_INVALID_METRIC_ID},
        {t.get(), topk, users, TX_ERR_INVALID_PARAM},     // top-K cubes hold counters only
        {t.get(), topk, hits, TX_ERR_INVALID_METRIC_ID},  // the type is checked before the mode
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tallix_hll_add(c.instance, c.cube_id, c.metric_id, page_a.data(), page_a.size(), key.data(),
                                 key.size()),
                  c.expected)
            << c.cube_id << "/" << c.metric_id;
    }
    // The refused top-K recording created no cell.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), topk), 0);

    // A key pointer must be there when the key has bytes; the empty key needs none.
    EXPECT_EQ(tallix_hll_add(t.get(), cube, users, page_a.data(), page_a.size(), nullptr, 3), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 0);
    EXPECT_EQ(tallix_hll_add(t.get(), cube, users, page_a.data(), page_a.size(), nullptr, 0), TX_OK);
    // Tags with a null key are refused.
    tallix_tag bad = str_tag(nullptr, "x");
    EXPECT_EQ(tallix_hll_add(t.get(), cube, users, &bad, 1, key.data(), key.size()), TX_ERR_INVALID_TAG);
    // Bad tags are reported before a missing key, and after a top-K cube.
    EXPECT_EQ(tallix_hll_add(t.get(), cube, users, &bad, 1, nullptr, 3), TX_ERR_INVALID_TAG);
    EXPECT_EQ(tallix_hll_add(t.get(), topk, users, &bad, 1, key.data(), key.size()), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 1);
}

TEST_F(HllApi, FullCubeRefusesNewCellsOnly) {
    EXPECT_EQ(add(small, users, page_a, "k1"), TX_OK);
    EXPECT_EQ(add(small, users, page_b, "k1"), TX_ERR_FAILED);
    EXPECT_EQ(add(small, users, page_a, "k2"), TX_OK);
    double v = -7;
    EXPECT_EQ(get(small, users, page_b, &v), TX_ERR_INVALID_TAG);
    EXPECT_EQ(v, -7);
    ASSERT_EQ(get(small, users, page_a, &v), TX_OK);
    EXPECT_NEAR(v, 2.0, 0.01);
}

TEST_F(HllApi, EstimatesEqualTheSketchFedTheSameKeys) {
    tx::hll_ptr ref = tx::ST_hyperloglog_new(14);
    for (int i = 0; i < 30000; ++i) {
        const std::string key = test::numbered("visitor-", i % 20000);
        ASSERT_EQ(add(cube, users, page_a, key), TX_OK);
        tx::ST_hyperloglog_add(ref.get(), key.data(), key.size());
    }
    double v = 0;
    ASSERT_EQ(get(cube, users, page_a, &v), TX_OK);
    EXPECT_EQ(v, tx::ST_hyperloglog_count(ref.get()));
    EXPECT_NEAR(v / 20000.0, 1.0, 0.03);

    // The same keys in another cell of another precision are counted apart.
    ASSERT_EQ(add(cube, users_p4, page_b, "one"), TX_OK);
    ASSERT_EQ(get(cube, users_p4, page_b, &v), TX_OK);
    EXPECT_DOUBLE_EQ(v, 16.0 * std::log(16.0 / 15.0));
}

TEST_F(HllApi, ReadingReportsMissingMetricsCellsAndSketches) {
    ASSERT_EQ(add(cube, users, page_a, "k"), TX_OK);
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, page_b.data(), page_b.size(), 1), TX_OK);
    std::vector<tallix_tag> unknown = {str_tag("page", "/zzz")};
    struct get_case {
        const tallix* instance;
        int cube_id, metric_id;
        std::vector<tallix_tag>* tags;
        int expected;
    };
    const get_case cases[] = {
        {nullptr, cube, users, &page_a, TX_ERR_NULL_HANDLE},
        {t.get(), 42, users, &page_a, TX_ERR_INVALID_CUBE_ID},
        {t.get(), cube, hits, &page_b, TX_ERR_INVALID_METRIC_ID},      // a counter container
        {t.get(), cube, users_p4, &page_a, TX_ERR_INVALID_METRIC_ID},  // not used in this cube
        {t.get(), small, users, &page_a, TX_ERR_INVALID_METRIC_ID},
        {t.get(), cube, users, &unknown, TX_ERR_INVALID_TAG},          // no such cell
        {t.get(), cube, users, &page_b, TX_ERR_INVALID_TAG},           // cell of another metric
    };
    for (const auto& c : cases) {
        double v = 123.0;
        tallix_tag_list list = {c.tags->data(), c.tags->size()};
        EXPECT_EQ(tallix_hll_get(c.instance, c.cube_id, c.metric_id, &list, &v), c.expected);
        EXPECT_EQ(v, 123.0);  // not written on failure
    }
    EXPECT_EQ(tallix_hll_get(t.get(), cube, users, nullptr, nullptr), TX_ERR_INVALID_TAG);
    tallix_tag_list list = {page_a.data(), page_a.size()};
    EXPECT_EQ(tallix_hll_get(t.get(), cube, users, &list, nullptr), TX_ERR_INVALID_PARAM);
}

TEST_F(HllApi, DecodedBlobsAgreeWithTheInstance) {
    const int p6 = tallix_register_hll(t.get(), "p6", 6);
    const int p18 = tallix_register_hll(t.get(), "p18", 18);
    struct blob_case {
        int metric;
        int n_keys;
        std::size_t chars;
    };
    const blob_case cases[] = {{users_p4, 0, 36},      {users_p4, 3, 36},     {users_p4, 5000, 36},
                               {p6, 150, 84},          {users, 1, 17492},     {users, 100000, 17492},
                               {p18, 0, 279636},       {p18, 200000, 279636}};
    int cell = 0;
    for (const auto& c : cases) {
        std::vector<tallix_tag> tags = {int_tag("cell", cell++)};
        // An empty key first, so that cells with no other key exist too.
        ASSERT_EQ(tallix_hll_add(t.get(), cube, c.metric, tags.data(), tags.size(), "", 0), TX_OK);
        for (int i = 0; i < c.n_keys; ++i) ASSERT_EQ(add(cube, c.metric, tags, test::numbered("u", i)), TX_OK);
        const std::string text = blob(cube, c.metric, tags);
        ASSERT_EQ(text.size(), c.chars);
        double v = -1;
        ASSERT_EQ(get(cube, c.metric, tags, &v), TX_OK);
        EXPECT_TRUE(tallix_is_hll(text.c_str()));
        EXPECT_EQ(tallix_hll_base64_to_count(text.c_str()), v) << c.metric << " " << c.n_keys;
    }
    // No blob for a counter, a missing cell, or a cell without a sketch.
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, page_b.data(), page_b.size(), 1), TX_OK);
    EXPECT_EQ(blob(cube, hits, page_b), "");
    EXPECT_EQ(blob(cube, users, page_b), "");
    std::vector<tallix_tag> unknown = {str_tag("page", "/zzz")};
    EXPECT_EQ(blob(cube, users, unknown), "");
}

TEST_F(HllApi, BlobOfAKnownCell) {
    // One key whose sketch is known from its hash: the blob is that sketch's text.
    tx::hll_ptr ref = tx::ST_hyperloglog_new(4);
    tx::ST_hyperloglog_add(ref.get(), "alice", 5);
    char* ref_text = nullptr;
    size_t ref_len = 0;
    ASSERT_TRUE(tx::ST_hyperloglog_serialize_for_networking(ref.get(), &ref_text, &ref_len));
    c_text owned(ref_text);
    ASSERT_EQ(add(cube, users_p4, page_a, "alice"), TX_OK);
    EXPECT_EQ(blob(cube, users_p4, page_a), std::string(ref_text, ref_len));

    std::vector<tallix_tag> empty_cell = {str_tag("page", "/empty")};
    tallix_tag_list list = {empty_cell.data(), empty_cell.size()};
    // A cell with a sketch that saw only keys it already had stays as it was.
    ASSERT_EQ(add(cube, users_p4, empty_cell, "alice"), TX_OK);
    ASSERT_EQ(add(cube, users_p4, empty_cell, "alice"), TX_OK);
    double v = 0;
    ASSERT_EQ(tallix_hll_get(t.get(), cube, users_p4, &list, &v), TX_OK);
    EXPECT_DOUBLE_EQ(v, 16.0 * std::log(16.0 / 15.0));
}

// The instance's add works out the register and rank from the metric's
// precision before it finds the cell's sketch; a sketch fed the same keys by
// its own add must end with the same blob and estimate, bit for bit, at
// every precision, in both forms, and through the compact form's growth and
// its switch to dense words. Keys of 0 to 40 bytes run every length class
// of the hash.
TEST(HllInstanceAdd, BlobsAndEstimatesEqualTheSketchFedTheSameKeys) {
    struct form_scope {
        explicit form_scope(bool dense) { tx::hll_set_start_dense(dense); }
        ~form_scope() { tx::hll_set_start_dense(false); }
    };
    auto text_of = [](char* text, size_t len) {
        c_text owned(text);
        return text == nullptr ? std::string() : std::string(text, len);
    };
    for (const bool dense : {false, true}) {
        form_scope form(dense);
        for (unsigned p = tx::hll_min_precision; p <= tx::hll_max_precision; ++p) {
            SCOPED_TRACE("p=" + std::to_string(p) + (dense ? " dense" : " compact"));
            instance_ptr t = make_instance();
            const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
            // Another precision registered first, so that the metric's id
            // and its precision are not those of the first metric.
            ASSERT_EQ(tallix_register_hll(t.get(), "other", uint8_t(p == 4 ? 18 : 4)), 0);
            const int users = tallix_register_hll(t.get(), "users", uint8_t(p));
            ASSERT_EQ(users, 1);
            constexpr int kCells = 3;
            std::vector<tx::hll_ptr> refs;
            for (int c = 0; c < kCells; ++c) refs.push_back(tx::ST_hyperloglog_new(uint8_t(p)));
            // Enough keys to take a compact sketch dense at precisions up to 12.
            const int n_keys = int(4 * tx::hll_n_words(std::min(p, 12u)) + 200);
            uint64_t rng = 0x9e3779b97f4a7c15ull * (p + 1) + dense;
            int next_check = 1;
            for (int i = 1; i <= n_keys; ++i) {
                rng = rng * 6364136223846793005ull + 1442695040888963407ull;
                const int c = int((rng >> 33) % kCells);
                // A key seen before now and then, so that adds that raise nothing are checked too.
                const std::string key = test::numbered("k", (rng >> 40) % 3 == 0 ? i / 2 : i)
                                            .substr(0, size_t((rng >> 20) % 41));
                std::vector<tallix_tag> tags = {int_tag("cell", c)};
                ASSERT_EQ(tallix_hll_add(t.get(), cube, users, tags.data(), tags.size(), key.data(), key.size()), TX_OK);
                tx::ST_hyperloglog_add(refs[size_t(c)].get(), key.data(), key.size());
                if (i != next_check && i != n_keys) continue;
                next_check += next_check / 2 + 1;
                for (int k = 0; k < kCells; ++k) {
                    std::vector<tallix_tag> cell = {int_tag("cell", k)};
                    tallix_tag_list list = {cell.data(), cell.size()};
                    char* text = nullptr;
                    size_t len = 0;
                    tallix_get_serialized_blob(t.get(), cube, users, &list, &text, &len);
                    if (text == nullptr) {
                        EXPECT_EQ(refs[size_t(k)]->n_set, 0u) << "cell " << k << " after " << i;  // not made yet
                        continue;
                    }
                    const std::string got = text_of(text, len);
                    ASSERT_TRUE(tx::ST_hyperloglog_serialize_for_networking(refs[size_t(k)].get(), &text, &len));
                    ASSERT_EQ(got, text_of(text, len)) << "cell " << k << " after " << i;
                    double v = -1;
                    ASSERT_EQ(tallix_hll_get(t.get(), cube, users, &list, &v), TX_OK);
                    const double want = tx::ST_hyperloglog_count(refs[size_t(k)].get());
                    ASSERT_EQ(std::memcmp(&v, &want, sizeof v), 0) << v << " " << want;
                }
            }
        }
    }
}

TEST_F(HllApi, ResetDropsSketchesAndKeepsTheMetric) {
    ASSERT_EQ(add(cube, users, page_a, "a"), TX_OK);
    ASSERT_EQ(add(cube, users, page_a, "b"), TX_OK);
    tallix_reset(t.get());
    double v = -3;
    EXPECT_EQ(get(cube, users, page_a, &v), TX_ERR_INVALID_TAG);
    ASSERT_EQ(add(cube, users, page_a, "a"), TX_OK);
    ASSERT_EQ(get(cube, users, page_a, &v), TX_OK);
    EXPECT_DOUBLE_EQ(v, 16384.0 * std::log(16384.0 / 16383.0));
}

TEST(HllContainer, MergesCellsOfOnePrecisionAndBuildsMissingOnesFromTheSource) {
    auto p10 = tx::metric_hll_new("a", 10);
    auto p12 = tx::metric_hll_new("b", 12);
    auto other_p12 = tx::metric_hll_new("c", 12);
    for (int i = 0; i < 300; ++i) {
        const std::string k = test::numbered("x", i);
        tx::metric_hll_add(*p10, 0, k.data(), k.size());
        tx::metric_hll_add(*p12, 0, k.data(), k.size());
        tx::metric_hll_add(*other_p12, 0, k.data(), k.size());
    }
    for (int i = 300; i < 600; ++i) {
        const std::string k = test::numbered("x", i);
        tx::metric_hll_add(*other_p12, 1, k.data(), k.size());
    }
    const double before = tx::metric_hll_get(*p12, 0);
    // Precision 10 into precision 12: refused, destination unchanged.
    EXPECT_EQ(tx::metric_merge_or_copy_cell(*p12, *p10, 0, 0), -1);
    EXPECT_EQ(tx::metric_hll_get(*p12, 0), before);
    // Same precision: union.
    EXPECT_EQ(tx::metric_merge_or_copy_cell(*p12, *other_p12, 0, 1), 0);
    EXPECT_NEAR(tx::metric_hll_get(*p12, 0), 600.0, 600 * 0.05);
    // A missing destination cell is built with the source's precision.
    EXPECT_EQ(tx::metric_merge_or_copy_cell(*p12, *p10, 5, 0), 0);
    EXPECT_EQ(tx::metric_hll_get(*p12, 5), tx::metric_hll_get(*p10, 0));
    EXPECT_EQ(tx::metric_find_one_cell(*p12, 5)->hll->cfg.precision, 10);
    // A source cell without a sketch changes nothing.
    EXPECT_EQ(tx::metric_merge_or_copy_cell(*p12, *p10, 0, 9), 1);
    EXPECT_EQ(tx::metric_hll_get(*p12, 9), -1.0);

    // A deep copy keeps every cell, the one of the other precision included.
    auto copy = tx::metric_copy(*p12);
    EXPECT_EQ(tx::metric_hll_get(*copy, 0), tx::metric_hll_get(*p12, 0));
    EXPECT_EQ(tx::metric_hll_get(*copy, 5), tx::metric_hll_get(*p12, 5));
}

}  // namespace
