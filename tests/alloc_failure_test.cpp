// Every allocation of a cube creation, a registration or a recording is made
// to fail in turn: the call must report TX_ERR_FAILED, leave the instance as it
// was, and succeed when tried again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"

using test::int_tag;
using test::numbered;
using test::str_tag;

namespace {

using alloc_hooks::scenario;

int create(tallix* t, const std::string& service, size_t limit = 0) {
    tallix_tag tag = str_tag("service", service.c_str());
    return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_COMPREHENSIVE, limit);
}

int incr(tallix* t, int cube, int metric, long long cell, int64_t by = 1) {
    tallix_tag tag = int_tag("cell", cell);
    return tallix_counter_incrby(t, cube, metric, &tag, 1, by);
}

// Cube 0 with counter 0 holding cells 0 .. n-1.
std::function<void(tallix*)> cube_with_cells(int n) {
    return [n](tallix* t) {
        ASSERT_EQ(create(t, "api"), 0);
        ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(incr(t, 0, 0, i), TX_OK);
    };
}

// Top-K cube 0 of two cells ranked by counter 0, holding cells 0 and 1 with
// weight 100 each and a second counter in both.
void full_topk_cube(tallix* t) {
    tallix_tag shared = str_tag("service", "top");
    ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, 2), 0);
    ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
    ASSERT_EQ(tallix_register_counter(t, "bytes"), 1);
    ASSERT_EQ(tallix_cube_set_primary_metric(t, 0, 0), TX_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(incr(t, 0, 0, i, 100), TX_OK);
        ASSERT_EQ(incr(t, 0, 1, i, 7), TX_OK);
    }
}

const std::string kLongName(1500, 'n');
const std::string kLongValue(2500, 'v');

const scenario kScenarios[] = {
    {"first cube", [](tallix*) {}, [](tallix* t) { return create(t, "api"); }, 0},
    {"cube beyond 128 slots",
     [](tallix* t) {
         for (int i = 0; i < 128; ++i) ASSERT_EQ(create(t, numbered("s", i)), i);
     },
     [](tallix* t) { return create(t, "more"); }, 128},
    {"cube in a destroyed slot",
     [](tallix* t) {
         ASSERT_EQ(create(t, "a"), 0);
         ASSERT_EQ(create(t, "b"), 1);
         ASSERT_EQ(tallix_destroy_cube(t, 0), TX_OK);
     },
     [](tallix* t) { return create(t, "c"); }, 0},
    {"cube with long shared tags", [](tallix*) {},
     [](tallix* t) {
         tallix_tag tag = str_tag(kLongName.c_str(), kLongValue.c_str());
         return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
     },
     0},
    {"first counter", [](tallix*) {}, [](tallix* t) { return tallix_register_counter(t, "hits"); }, 0},
    {"counter beyond 64 masters",
     [](tallix* t) {
         for (int i = 0; i < 64; ++i) ASSERT_EQ(tallix_register_counter(t, numbered("m", i).c_str()), i);
     },
     [](tallix* t) { return tallix_register_counter(t, "a counter with a long name, beyond small strings"); }, 64},
    {"first cell and container", cube_with_cells(0), [](tallix* t) { return incr(t, 0, 0, 7); }, TX_OK},
    {"new cell in an existing container", cube_with_cells(3), [](tallix* t) { return incr(t, 0, 0, 7); }, TX_OK},
    {"cell beyond the container's 1024", cube_with_cells(1024), [](tallix* t) { return incr(t, 0, 0, -1); },
     TX_OK},
    {"cell beyond the 4096 table slots", cube_with_cells(4096), [](tallix* t) { return incr(t, 0, 0, -1); },
     TX_OK},
    {"container beyond 64 metric slots",
     [](tallix* t) {
         cube_with_cells(2)(t);
         for (int i = 1; i <= 70; ++i) ASSERT_EQ(tallix_register_counter(t, numbered("m", i).c_str()), i);
     },
     [](tallix* t) { return incr(t, 0, 70, 1); }, TX_OK},
    {"set into a new cell and container", cube_with_cells(0),
     [](tallix* t) {
         tallix_tag tag = int_tag("cell", 3);
         return tallix_counter_set(t, 0, 0, &tag, 1, -8);
     },
     TX_OK},
    {"set into a new container of an existing cell",
     [](tallix* t) {
         cube_with_cells(1)(t);
         ASSERT_EQ(tallix_register_counter(t, "other"), 1);
     },
     [](tallix* t) {
         tallix_tag tag = int_tag("cell", 0);
         return tallix_counter_set(t, 0, 1, &tag, 1, 5);
     },
     TX_OK},
    {"cell after a reset",
     [](tallix* t) {
         cube_with_cells(2)(t);
         tallix_reset(t);
     },
     [](tallix* t) { return incr(t, 0, 0, 9); }, TX_OK},
    {"top-K cube", [](tallix*) {},
     [](tallix* t) {
         tallix_tag tag = str_tag("service", "top");
         return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_TOPK, 8);
     },
     0},
    {"top-K member into a new container",
     [](tallix* t) {
         full_topk_cube(t);
         ASSERT_EQ(tallix_register_counter(t, "later"), 2);
     },
     [](tallix* t) { return incr(t, 0, 2, 0, 1); }, TX_OK},
    {"top-K newcomer with room left",
     [](tallix* t) {
         tallix_tag shared = str_tag("service", "top");
         ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, 3), 0);
         ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
         ASSERT_EQ(incr(t, 0, 0, 0, 5), TX_OK);
     },
     [](tallix* t) { return incr(t, 0, 0, 1, 5); }, TX_OK},
    {"top-K newcomer into a full set", full_topk_cube, [](tallix* t) { return incr(t, 0, 0, 2, 1000); }, TX_OK},
    {"top-K newcomer over a dying root",
     [](tallix* t) {
         full_topk_cube(t);
         tallix_reset(t);
         ASSERT_EQ(incr(t, 0, 0, 0, 100), TX_OK);
     },
     [](tallix* t) { return incr(t, 0, 0, 2, 50); }, TX_OK},
    {"top-K revival after a reset into a new container",
     [](tallix* t) {
         full_topk_cube(t);
         tallix_reset(t);
         ASSERT_EQ(tallix_register_counter(t, "later"), 2);
     },
     [](tallix* t) { return incr(t, 0, 2, 1, 3); }, TX_OK},
    {"cell with long tags", cube_with_cells(1),
     [](tallix* t) {
         tallix_tag tags[2] = {str_tag(kLongName.c_str(), kLongValue.c_str()), int_tag(kLongName.c_str(), 1)};
         return tallix_counter_incrby(t, 0, 0, tags, 2, 1);
     },
     TX_OK},
};

}  // namespace

TEST(AllocationFailure, EveryAllocationOfACallMayFail) {
    for (const scenario& s : kScenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot));
}

TEST(AllocationFailure, NewInstanceReportsNull) {
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        tallix* t = tallix_new();
        long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_NE(t, nullptr);
            tallix_free(t);
            break;
        }
        EXPECT_EQ(t, nullptr) << "allocation " << n;
    }
}
