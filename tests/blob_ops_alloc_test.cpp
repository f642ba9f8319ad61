// The blob operations out of memory: each of their allocations failing in
// turn gives TX_ERR_FAILED with nothing handed out (and nothing leaked, which
// the sanitizer build checks), never another code or a wrong blob.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"

namespace {

// A blob of one cell of an instance that recorded a few values.
std::string recorded_blob(bool hll, int first) {
    test::instance_ptr t = test::make_instance();
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int m = hll ? tallix_register_hll(t.get(), "m", 10) : tallix_register_hist(t.get(), "m", 1, 100000, 3);
    for (int i = first; i < first + 200; ++i) {
        const std::string key = test::numbered("k", i);
        if (hll)
            EXPECT_EQ(tallix_hll_add(t.get(), cube, m, nullptr, 0, key.data(), key.size()), TX_OK);
        else
            EXPECT_EQ(tallix_hist_record(t.get(), cube, m, nullptr, 0, i * 37), TX_OK);
    }
    tallix_tag_list cell{nullptr, 0};
    char* text = nullptr;
    size_t len = 0;
    tallix_get_serialized_blob(t.get(), cube, m, &cell, &text, &len);
    test::c_text owned(text);
    return text != nullptr ? std::string(text) : std::string();
}

// Runs op with its 1st, 2nd, ... allocation failing until it allocates no
// more; op stores what it was handed out (nothing on failure) after calling
// stop_counting(), which stops the counting.
void stop_counting() { alloc_hooks::armed = false; }

void fail_each(const char* what, const std::function<int(std::string&)>& op) {
    SCOPED_TRACE(what);
    std::string expected;
    ASSERT_EQ(op(expected), TX_OK);
    for (long n = 1;; ++n) {
        std::string got;
        alloc_hooks::arm(n);
        const int rc = op(got);
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(rc, TX_OK);
            EXPECT_EQ(got, expected);
            EXPECT_GT(n, 1) << "the operation allocates nothing";
            return;
        }
        EXPECT_EQ(rc, TX_ERR_FAILED) << "allocation " << n;
        EXPECT_TRUE(got.empty());
    }
}

}  // namespace

TEST(BlobOpsOutOfMemory, EveryAllocationFailureIsReported) {
    const std::string h1 = recorded_blob(true, 0), h2 = recorded_blob(true, 100);
    const std::string g1 = recorded_blob(false, 1), g2 = recorded_blob(false, 50);
    ASSERT_FALSE(h1.empty() || h2.empty() || g1.empty() || g2.empty());
    fail_each("unite", [&](std::string& out) {
        char* text = nullptr;
        const int rc = tallix_hll_blob_unite(h1.c_str(), h2.c_str(), &text, nullptr);
        stop_counting();
        if (text != nullptr) out = text;
        std::free(text);
        return rc;
    });
    fail_each("add", [&](std::string& out) {
        char* text = nullptr;
        int64_t dropped = -1;
        const int rc = tallix_histogram_blob_add(g1.c_str(), g2.c_str(), &text, nullptr, &dropped);
        stop_counting();
        if (text != nullptr) out = text + std::to_string(dropped);
        std::free(text);
        return rc;
    });
    fail_each("estimate", [&](std::string& out) {
        tallix_hll_estimate e;
        const int rc = tallix_hll_blob_estimate(h1.c_str(), 2, &e);
        stop_counting();
        if (rc == TX_OK) out = std::to_string(e.estimate) + " " + std::to_string(e.upper);
        return rc;
    });
}
