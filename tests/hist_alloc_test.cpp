// Allocation behaviour of the histogram metric: recording into a cell that
// already has a histogram allocates nothing, and a failing allocation during a
// registration or a first recording leaves the instance as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

// Checks allocation counts and failures by arming hooks around calls to the public API. A first
// test counts allocations while cells that already exist are recorded into and queried. A table of
// scenarios then pairs a setup with one action, and a shared driver runs each pair with failing
// allocations. The last test runs its own loop of that kind over blob serialization and decoding.
// Setups hard-code cube 0 and metric 0, so they need a fresh instance.
int record(tallix* t, int cube, int metric, long long cell, int64_t value) {
    tallix_tag tag = int_tag("cell", cell);
    return tallix_hist_record(t, cube, metric, &tag, 1, value);
}

TEST(HistAlloc, RecordingIntoAnExistingCellAllocatesNothing) {
    instance_ptr t = make_instance();
    tallix_tag shared = str_tag("service", "api");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hist = tallix_register_hist(t.get(), "latency", 1, 3600000000, 3);
    tallix_tag tags[2] = {str_tag("endpoint", "/items"), int_tag("status", 200)};
    // 1500 cells is more than the 1024 the scenarios below take as one container's room, so the
    // armed loop reaches cells beyond the first container too.
    for (long long cell = 0; cell < 1500; ++cell) ASSERT_EQ(record(t.get(), cube, hist, cell, 1), TX_OK);
    ASSERT_EQ(tallix_hist_record(t.get(), cube, hist, tags, 2, 1), TX_OK);

    alloc_hooks::arm();
    for (int64_t v = 0; v < 3000; ++v) {
        EXPECT_EQ(tallix_hist_record(t.get(), cube, hist, tags, 2, v * 7919), TX_OK);
        EXPECT_EQ(record(t.get(), cube, hist, v % 1500, v), TX_OK);
        // A refused recording must not allocate either, so the error path runs inside the armed
        // region.
        EXPECT_EQ(record(t.get(), cube, hist, v % 1500, -1), TX_ERR_INVALID_PARAM);
        tallix_tag tag = int_tag("cell", v % 1500);
        tallix_tag_list list = {&tag, 1};
        EXPECT_GE(tallix_hist_value_at_percentile(t.get(), cube, hist, &list, 99), 0);
        // The answer is at least 1 even for v = 0, because v itself was recorded into this cell a
        // few lines up; for larger v the initial value 1 is enough.
        EXPECT_GE(tallix_hist_count_le_value(t.get(), cube, hist, &list, v), 1);
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);

    // The counting sees allocations at all: a new cell is added to the cube.
    alloc_hooks::arm();
    ASSERT_EQ(record(t.get(), cube, hist, 5000, 1), TX_OK);
    EXPECT_GT(alloc_hooks::disarm(), 0);
}

using alloc_hooks::scenario;

// Cube 0 with histogram metric 0 holding cells 0 .. n-1.
std::function<void(tallix*)> cube_with_cells(int n) {
    // n is captured by value because the returned function runs after this call has ended.
    return [n](tallix* t) {
        tallix_tag shared = str_tag("service", "api");
        ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
        ASSERT_EQ(tallix_register_hist(t, "latency", 1, 1000000, 3), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(record(t, 0, 0, i, i), TX_OK);
    };
}

// Each entry gives a name, a setup, the action under test and the result it returns on success.
// For the registration that result is the new metric's id, 0.
const scenario kScenarios[] = {
    {"registration", [](tallix*) {}, [](tallix* t) { return tallix_register_hist(t, "latency", 1, 1000, 3); }, 0},
    {"first cell and container", cube_with_cells(0), [](tallix* t) { return record(t, 0, 0, 3, 5); }, TX_OK},
    {"new cell in an existing container", cube_with_cells(2), [](tallix* t) { return record(t, 0, 0, 9, 5); },
     TX_OK},
    {"cell beyond the container's 1024", cube_with_cells(1024), [](tallix* t) { return record(t, 0, 0, 1024, 5); },
     TX_OK},
    {"histogram for a cell of another metric",
     [](tallix* t) {
         // Cell 0 already exists through metric 0, so the action has to add only what metric 1
         // needs for it.
         cube_with_cells(1)(t);
         ASSERT_EQ(tallix_register_hist(t, "size", 1, 1 << 30, 2), 1);
     },
     [](tallix* t) { return record(t, 0, 1, 0, 5); }, TX_OK},
};

TEST(HistAlloc, EveryAllocationOfARegistrationOrFirstRecordingMayFail) {
    for (const scenario& s : kScenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot_with_blobs));
}

TEST(HistAlloc, BlobAndDecoderReportFailedAllocations) {
    instance_ptr t = make_instance();
    cube_with_cells(3)(t.get());
    tallix_tag tag = int_tag("cell", 2);
    tallix_tag_list list = {&tag, 1};
    char* good = nullptr;
    size_t good_size = 0;
    tallix_get_serialized_blob(t.get(), 0, 0, &list, &good, &good_size);
    ASSERT_NE(good, nullptr);
    const std::string text(good, good_size);
    std::free(good);
    long n = 1;
    // Round n makes the nth allocation fail. When fewer than n were seen, nothing failed and the
    // loop ends: with 3 allocations, rounds 1 to 3 fail one each and round 4 breaks.
    for (;; ++n) {
        // Start from values that are neither null nor zero, so the checks below show that a failed
        // call resets both outputs.
        char* blob = reinterpret_cast<char*>(1);
        size_t size = 1;
        alloc_hooks::arm(n);
        tallix_get_serialized_blob(t.get(), 0, 0, &list, &blob, &size);
        hdr_histogram* h = tallix_histogram_base64_decode(text.c_str());
        // Disarm before checking, since building strings for the comparison may allocate.
        const long seen = alloc_hooks::disarm();
        if (blob != nullptr) {
            EXPECT_EQ(std::string(blob, size), text);
            std::free(blob);
        } else {
            EXPECT_EQ(size, 0u);
        }
        if (h != nullptr) {
            EXPECT_EQ(tallix_histogram_value_total_count(h), 1);
            EXPECT_EQ(tallix_histogram_value_max(h), 2);
            tallix_histogram_free(h);
        }
        if (seen < n) break;
    }
    EXPECT_GT(n, 2);  // both the blob and the decoder allocate
}

}  // namespace
