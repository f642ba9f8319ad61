// An export that runs out of memory part way returns nothing and never makes
// the next export's deltas lose or double a count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_util.h"

using nlohmann::json;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

// Lets a unique_ptr release the exporter through the C API. The tests that rebuild the exporter on
// every pass rely on this, so that no history or setting is carried from one failure point to the
// next.
struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};

// Number of cells in the first export. The delta test then touches twice as many, so cells 0 to 39
// end at 10 + 1 = 11 and cells 40 to 79 at 1, which tells known cells from new ones.
constexpr int kCells = 40;

// A null export becomes a null json, so callers can test for failure with is_null() instead of
// handling a null pointer.
json parse(const char* text) { return text ? json::parse(text) : json(); }

json export_at(tallix_json_exporter* e, const tallix* t, long sec) {
    test::c_text text(tallix_json_exporter_export(e, t, timeval{sec, 0}));
    return parse(text.get());
}

}  // namespace

// Each pass builds a new instance and exporter, delivers an export at 1 s, makes the nth
// allocation fail during the one at 2 s, and checks the deltas of the one at 3 s. The loop ends at
// the first nth that the export at 2 s no longer reaches.
TEST(ExporterOutOfMemory, FailedDeltaExportKeepsCountsExact) {
    bool failure_seen = false;
    for (long nth = 1; nth < 100000; ++nth) {
        instance_ptr t = make_instance();
        std::unique_ptr<tallix_json_exporter, exporter_deleter> e(tallix_json_exporter_new());
        tallix_json_exporter_enable_delta(e.get());
        tallix_tag shared = str_tag("svc", "api");
        const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        const int hits = tallix_register_counter(t.get(), "hits");
        const int users = tallix_register_hll(t.get(), "users", 4);  // its blob is read by the export too
        // Only each third cell gets a sketch, so the export meets cells with and without a blob.
        // The eight bytes of the increment serve as the sketch's element.
        auto bump = [&](int i, int64_t by) {
            tallix_tag tag = int_tag("i", i);
            ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, by), TX_OK);
            if (i % 3 == 0) {
                ASSERT_EQ(tallix_hll_add(t.get(), cube, users, &tag, 1, &by, sizeof by), TX_OK);
            }
        };
        for (int i = 0; i < kCells; ++i) bump(i, 10);
        ASSERT_FALSE(export_at(e.get(), t.get(), 1).is_null());
        // New cells too, so that the history has to grow.
        for (int i = 0; i < 2 * kCells; ++i) bump(i, 1);

        // Armed only around the export call: the setup above must not use up the count, and the
        // parse below must not be the one to fail.
        alloc_hooks::arm(nth);
        test::c_text text(tallix_json_exporter_export(e.get(), t.get(), timeval{2, 0}));
        // A count of at least nth means that the chosen allocation was reached. This has to be
        // read before parse(), which allocates too.
        const bool failed = alloc_hooks::disarm() >= nth;
        json second = parse(text.get());
        if (!failed) {
            // Past the last allocation: the export ran through.
            ASSERT_EQ(second.size(), size_t(2 * kCells));
            // If the very first pass ran through, no failure would have been tried and the test
            // would have shown nothing.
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
            // The export at 2 s delivered nothing, so a kept history gives 3000 - 1000 = 2000 and
            // a fresh one 3000 - 0 = 3000. A value of 1000 would mean that the failed export had
            // been recorded as delivered.
            const int64_t ts_delta = o["timestamp_ms_delta"];
            const bool fresh = ts_delta == 3000;
            if (!fresh) {
                ASSERT_EQ(ts_delta, 2000) << "nth " << nth;
            }
            const int64_t i = o["tags"]["i"];
            // With the history kept, cell 5 has 11 - 10 = 1 as its delta; started afresh it has 11
            // - 0 = 11. Cell 50 was in no delivered export, so its delta is 1 either way.
            const int64_t delivered_before = (fresh || i >= kCells) ? 0 : 10;
            EXPECT_EQ(o["fields"]["hits"], i < kCells ? 11 : 1);
            EXPECT_EQ(o["fields"]["hits_delta"], int64_t(o["fields"]["hits"]) - delivered_before) << "nth " << nth;
        }
    }
    FAIL() << "the export never ran through";
}

TEST(ExporterOutOfMemory, ArrayExportGivesAllOrNothing) {
    // Shared tags, sketches and histograms come from queries that allocate:
    // a failed one must fail the export, never leave a tag or a value out.
    instance_ptr t = make_instance();
    std::unique_ptr<tallix_json_exporter, exporter_deleter> e(tallix_json_exporter_new());
    tallix_tag global = str_tag("host", "h");
    tallix_json_exporter_set_global_tag(e.get(), &global, 1);
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    tallix_tag shared = str_tag("region", "eu");
    const int tagged = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hits = tallix_register_counter(t.get(), "hits");
    const int users = tallix_register_hll(t.get(), "users", 6);
    const int lat = tallix_register_hist(t.get(), "lat", 1, 1000, 2);
    for (int i = 0; i < kCells; ++i) {
        tallix_tag tag = int_tag("i", i);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, i), TX_OK);
    }
    for (int i = 0; i < 3; ++i) {
        tallix_tag tag = int_tag("i", i);
        ASSERT_EQ(tallix_hll_add(t.get(), tagged, users, &tag, 1, "k", 1), TX_OK);
        ASSERT_EQ(tallix_hist_record(t.get(), tagged, lat, &tag, 1, 10 + i), TX_OK);
    }
    // Exports with the nth allocation failing (0: none), then collects the texts.
    auto export_all = [&](long nth, bool* failed) {
        // Start values that stand for an empty result, so that a call which writes nothing is read
        // as no texts.
        char** texts = nullptr;
        size_t n = 0;
        // The baseline run passes 0, for which a count of at least nth would hold even with no
        // failure. That is why the flag below also asks for nth > 0.
        alloc_hooks::arm(nth);
        tallix_json_exporter_export_array(e.get(), t.get(), timeval{1, 0}, &texts, &n);
        *failed = alloc_hooks::disarm() >= nth && nth > 0;
        if (texts == nullptr) {
            EXPECT_EQ(n, 0u);
        }
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            out.emplace_back(texts[i]);
            // Each text and then the array itself are separate allocations owned by the caller, so
            // the array can go only after the last text has been copied and freed.
            std::free(texts[i]);
        }
        std::free(texts);
        return out;
    };
    bool failed = false;
    const std::vector<std::string> full = export_all(0, &failed);
    // 40 counter cells from the first cube, then 3 cells from the tagged one. The checks below
    // index the texts in that order, so cell i of the second cube is at 40 + i.
    ASSERT_EQ(full.size(), size_t(kCells + 3));
    for (int i = 0; i < kCells; ++i) EXPECT_EQ(json::parse(full[size_t(i)])["tags"], (json{{"i", i}, {"host", "h"}}));
    for (int i = 0; i < 3; ++i) {
        const json o = json::parse(full[size_t(kCells + i)]);
        EXPECT_EQ(o["tags"], (json{{"i", i}, {"region", "eu"}, {"host", "h"}}));
        // The sketch and the histogram; these cells have no counter.
        EXPECT_EQ(o["fields"].size(), 2u);
    }

    // No upper bound is needed: once nth exceeds the number of allocations nothing fails and the
    // loop breaks. Every run exports at 1 s, so that last result must equal the baseline text for
    // text.
    for (long nth = 1;; ++nth) {
        const std::vector<std::string> texts = export_all(nth, &failed);
        if (failed) {
            EXPECT_TRUE(texts.empty()) << "nth " << nth;
        } else {
            EXPECT_EQ(texts, full);
            break;
        }
    }
}

TEST(ExporterOutOfMemory, FailedSettingKeepsTheEarlierOne) {
    // Setting a name or global tags reports nothing: when it runs out of
    // memory the exporter must go on with what it had, not with nothing.
    instance_ptr t = make_instance();
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hits = tallix_register_counter(t.get(), "hits");
    tallix_tag tag = int_tag("i", 1);
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, 1), TX_OK);
    const std::string long_name(5000, 'n');  // beyond any small-string buffer
    tallix_tag old_tags[1] = {str_tag("host", "old")};
    tallix_tag new_tags[2] = {str_tag("host", "new"), int_tag("rack", 7)};
    // One setter under test, with the name and tags that the exported object must show if the
    // setter succeeds. The other property keeps its old value in each case, so a setter that
    // disturbs its neighbour is noticed too.
    struct setting {
        const char* what;
        std::function<void(tallix_json_exporter*)> set;
        json name, tags;  // the object's name and tags once the setting took effect
    };
    const setting settings[] = {
        {"name", [&](tallix_json_exporter* e) { tallix_json_exporter_set_name(e, long_name.c_str()); }, long_name,
         json{{"i", 1}, {"host", "old"}}},
        {"global tags", [&](tallix_json_exporter* e) { tallix_json_exporter_set_global_tag(e, new_tags, 2); }, "old",
         json{{"i", 1}, {"host", "new"}, {"rack", 7}}},
    };
    for (const setting& s : settings) {
        for (long nth = 1;; ++nth) {
            // A new exporter per pass, given the old name and tags before arming, so each failure
            // point starts from the same earlier setting.
            std::unique_ptr<tallix_json_exporter, exporter_deleter> e(tallix_json_exporter_new());
            tallix_json_exporter_set_name(e.get(), "old");
            tallix_json_exporter_set_global_tag(e.get(), old_tags, 1);
            alloc_hooks::arm(nth);
            s.set(e.get());
            const bool failed = alloc_hooks::disarm() >= nth;
            const json o = export_at(e.get(), t.get(), 1)[0];
            if (failed) {
                EXPECT_EQ(o["name"], "old") << s.what << ", nth " << nth;
                EXPECT_EQ(o["tags"], (json{{"i", 1}, {"host", "old"}})) << s.what << ", nth " << nth;
            } else {
                EXPECT_EQ(o["name"], s.name) << s.what;
                EXPECT_EQ(o["tags"], s.tags) << s.what;
                // Success at nth 1 would mean that the setter was never made to fail, leaving the
                // failure branch untried.
                EXPECT_GT(nth, 1) << s.what << " allocated nothing";
                break;
            }
        }
    }
}
