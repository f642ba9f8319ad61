// An export that runs out of memory part way returns nothing and never makes
// the next export's deltas lose or double a count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"

using nlohmann::json;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};

constexpr int kCells = 40;

json parse(const char* text) { return text ? json::parse(text) : json(); }

json export_at(tallix_json_exporter* e, const tallix* t, long sec) {
    test::c_text text(tallix_json_exporter_export(e, t, timeval{sec, 0}));
    return parse(text.get());
}

}  // namespace

TEST(ExporterOutOfMemory, FailedDeltaExportKeepsCountsExact) {
    bool failure_seen = false;
    for (long nth = 1; nth < 100000; ++nth) {
        instance_ptr t = make_instance();
        std::unique_ptr<tallix_json_exporter, exporter_deleter> e(tallix_json_exporter_new());
        tallix_json_exporter_enable_delta(e.get());
        tallix_tag shared = str_tag("svc", "api");
        const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        const int hits = tallix_register_counter(t.get(), "hits");
        auto bump = [&](int i, int64_t by) {
            tallix_tag tag = int_tag("i", i);
            ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, by), TX_OK);
        };
        for (int i = 0; i < kCells; ++i) bump(i, 10);
        ASSERT_FALSE(export_at(e.get(), t.get(), 1).is_null());
        // New cells too, so that the history has to grow.
        for (int i = 0; i < 2 * kCells; ++i) bump(i, 1);

        alloc_hooks::arm(nth);
        test::c_text text(tallix_json_exporter_export(e.get(), t.get(), timeval{2, 0}));
        const bool failed = alloc_hooks::disarm() >= nth;
        json second = parse(text.get());
        if (!failed) {
            // Past the last allocation: the export ran through.
            ASSERT_EQ(second.size(), size_t(2 * kCells));
            EXPECT_TRUE(failure_seen);
            return;
        }
        failure_seen = true;
        ASSERT_TRUE(second.is_null()) << "nth " << nth;

        // The next export counts from the last export delivered, or starts
        // afresh and says so with timestamp_ms_delta equal to timestamp_ms.
        json third = export_at(e.get(), t.get(), 3);
        ASSERT_EQ(third.size(), size_t(2 * kCells)) << "nth " << nth;
        for (const auto& o : third) {
            const int64_t ts_delta = o["timestamp_ms_delta"];
            const bool fresh = ts_delta == 3000;
            if (!fresh) {
                ASSERT_EQ(ts_delta, 2000) << "nth " << nth;
            }
            const int64_t i = o["tags"]["i"];
            const int64_t delivered_before = (fresh || i >= kCells) ? 0 : 10;
            EXPECT_EQ(o["fields"]["hits"], i < kCells ? 11 : 1);
            EXPECT_EQ(o["fields"]["hits_delta"], int64_t(o["fields"]["hits"]) - delivered_before) << "nth " << nth;
        }
    }
    FAIL() << "the export never ran through";
}

TEST(ExporterOutOfMemory, ArrayExportGivesAllOrNothing) {
    instance_ptr t = make_instance();
    std::unique_ptr<tallix_json_exporter, exporter_deleter> e(tallix_json_exporter_new());
    tallix_tag global = str_tag("host", "h");
    tallix_json_exporter_set_global_tag(e.get(), &global, 1);
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hits = tallix_register_counter(t.get(), "hits");
    for (int i = 0; i < kCells; ++i) {
        tallix_tag tag = int_tag("i", i);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, i), TX_OK);
    }
    for (long nth = 1;; ++nth) {
        char** texts = nullptr;
        size_t n = 0;
        alloc_hooks::arm(nth);
        tallix_json_exporter_export_array(e.get(), t.get(), timeval{1, 0}, &texts, &n);
        const bool failed = alloc_hooks::disarm() >= nth;
        if (failed) {
            EXPECT_EQ(texts, nullptr) << "nth " << nth;
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_EQ(n, size_t(kCells));
        }
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(json::parse(texts[i])["tags"], (json{{"i", i}, {"host", "h"}}));
            std::free(texts[i]);
        }
        std::free(texts);
        if (!failed) break;
    }
}
