// Allocation behaviour of the HyperLogLog metric: recording into a cell that
// already has a sketch allocates nothing, and a failing allocation during a
// registration or a first recording leaves the instance as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::numbered;
using test::str_tag;

namespace {

int add(tallix* t, int cube, int metric, long long cell, const std::string& key) {
    tallix_tag tag = int_tag("cell", cell);
    return tallix_hll_add(t, cube, metric, &tag, 1, key.data(), key.size());
}

TEST(HllAlloc, AddingIntoAnExistingCellAllocatesNothing) {
    instance_ptr t = make_instance();
    tallix_tag shared = str_tag("service", "api");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int p14 = tallix_register_hll(t.get(), "users", 14);
    const int p4 = tallix_register_hll(t.get(), "users_p4", 4);
    // The keys are built before the hooks are armed, because strings made inside the armed stretch
    // would be counted as allocations too.
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) keys.push_back(numbered("visitor-", i));
    // Seeds each of the 1500 cells under both metrics, so that every add in the armed loop finds a
    // sketch already there.
    for (int cell = 0; cell < 1500; ++cell) {
        ASSERT_EQ(add(t.get(), cube, p14, cell, "seed"), TX_OK);
        ASSERT_EQ(add(t.get(), cube, p4, cell, "seed"), TX_OK);
    }

    alloc_hooks::arm();
    for (size_t i = 0; i < keys.size(); ++i) {
        // 7 shares no factor with 1500, so the first 1500 rounds visit each cell once, out of
        // order (i = 215 gives 1505 % 1500 = 5), and the last 500 come back to cells already
        // visited.
        const long long cell = static_cast<long long>(i * 7 % 1500);
        EXPECT_EQ(add(t.get(), cube, p14, cell, keys[i]), TX_OK);
        EXPECT_EQ(add(t.get(), cube, p4, cell, keys[i]), TX_OK);
        tallix_tag tag = int_tag("cell", cell);
        tallix_tag_list list = {&tag, 1};
        double v = 0;
        EXPECT_EQ(tallix_hll_get(t.get(), cube, p14, &list, &v), TX_OK);
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);

    // The counting sees allocations at all: a new cell builds a sketch.
    alloc_hooks::arm();
    ASSERT_EQ(add(t.get(), cube, p14, 5000, "k"), TX_OK);
    EXPECT_GT(alloc_hooks::disarm(), 0);
}

using alloc_hooks::scenario;

// Cube 0 with HLL metric 0 (precision 12) holding cells 0 .. n-1.
std::function<void(tallix*)> cube_with_cells(int n) {
    // Captures n by value, since the returned function runs after this call has ended. The ids
    // checked here, 0 and 0, are the ones the scenarios pass to add.
    return [n](tallix* t) {
        tallix_tag shared = str_tag("service", "api");
        ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
        ASSERT_EQ(tallix_register_hll(t, "users", 12), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(add(t, 0, 0, i, numbered("k", i)), TX_OK);
    };
}

const scenario kScenarios[] = {
    {"registration", [](tallix*) {}, [](tallix* t) { return tallix_register_hll(t, "users", 10); }, 0},
    {"first cell and container", cube_with_cells(0), [](tallix* t) { return add(t, 0, 0, 3, "a"); }, TX_OK},
    {"new cell in an existing container", cube_with_cells(2), [](tallix* t) { return add(t, 0, 0, 9, "a"); },
     TX_OK},
    {"cell beyond the container's 1024", cube_with_cells(1024),
     [](tallix* t) { return add(t, 0, 0, 1024, "a"); }, TX_OK},
    {"sketch for a cell of another metric",
     [](tallix* t) {
         // Cell 0 gets its sketch under metric 0 only, so the add under metric 1 meets a known
         // cell that still needs a sketch of its own.
         cube_with_cells(1)(t);
         ASSERT_EQ(tallix_register_hll(t, "other", 18), 1);
     },
     [](tallix* t) { return add(t, 0, 1, 0, "a"); }, TX_OK},
};

TEST(HllAlloc, EveryAllocationOfARegistrationOrFirstRecordingMayFail) {
    for (const scenario& s : kScenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot_with_blobs));
}

TEST(HllAlloc, BlobAndDecoderReportFailedAllocations) {
    instance_ptr t = make_instance();
    cube_with_cells(1)(t.get());
    tallix_tag tag = int_tag("cell", 0);
    tallix_tag_list list = {&tag, 1};
    char* good = nullptr;
    size_t good_size = 0;
    tallix_get_serialized_blob(t.get(), 0, 0, &list, &good, &good_size);
    ASSERT_NE(good, nullptr);
    const std::string text(good, good_size);
    std::free(good);
    // Each round makes the n-th allocation fail. If both calls together need 3, rounds 1 to 3 each
    // lose one, and round 4 sees 3 < 4, runs without a failure and ends the loop.
    for (long n = 1;; ++n) {
        // Starts from a non-null pointer and a non-zero size, so the checks for null and 0 pass
        // only if the call wrote both.
        char* blob = reinterpret_cast<char*>(1);
        size_t size = 1;
        alloc_hooks::arm(n);
        tallix_get_serialized_blob(t.get(), 0, 0, &list, &blob, &size);
        const double count = tallix_hll_base64_to_count(text.c_str());
        // Disarmed before the checks below, whose strings allocate as well.
        const long seen = alloc_hooks::disarm();
        if (blob != nullptr) {
            EXPECT_EQ(std::string(blob, size), text);
            std::free(blob);
        } else {
            EXPECT_EQ(size, 0u);
        }
        // The failure may hit either call, so the decoder gives -1 or the estimate for the cell's
        // one key, which is close to 1.
        EXPECT_TRUE(count == -1.0 || count > 0.5) << count;
        if (seen < n) break;
    }
}

}  // namespace
