// Allocations of forks, calibrations and merges: each one is made to fail in
// turn (no exception escapes, nothing leaks, the instances stay usable), and a
// calibration with nothing to change makes none.
#include <gtest/gtest.h>

#include <string>

#include "alloc_hooks.h"
#include "replicas_util.h"
#include "tallix/tallix_internal.h"

using namespace replicas;

namespace {

// A master with counters in two comprehensive cubes, slot 1 emptied.
instance_ptr make_master() {
    instance_ptr m = make_instance();
    int hits = tallix_register_counter(m.get(), "hits");
    int bytes = tallix_register_counter(m.get(), "bytes");
    int a = create_cube(m.get(), "a", SAMPLING_MODE_COMPREHENSIVE, 0);
    int gone = create_cube(m.get(), "gone", SAMPLING_MODE_COMPREHENSIVE, 0);
    int b = create_cube(m.get(), "b", SAMPLING_MODE_COMPREHENSIVE, 3);
    EXPECT_EQ(TX_OK, tallix_destroy_cube(m.get(), gone));
    for (long long e = 0; e < 5; ++e) {
        EXPECT_EQ(TX_OK, incr(m.get(), a, hits, cell_of(e), e + 1));
        EXPECT_EQ(TX_OK, incr(m.get(), a, bytes, cell_of(e), 10 * e));
        if (e < 3) {
            EXPECT_EQ(TX_OK, incr(m.get(), b, hits, cell_of(e), 7));
        }
    }
    return m;
}

}  // namespace

TEST(ReplicaAllocations, ForkGivesNullAndLeaksNothing) {
    instance_ptr m = make_master();
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        tallix* f = tallix_fork(m.get());
        long seen = alloc_hooks::disarm();
        if (seen < n) {
            ASSERT_NE(nullptr, f);
            EXPECT_EQ((std::vector<int>{0, 2}), cubes(f));
            tallix_free(f);
            break;
        }
        EXPECT_EQ(nullptr, f) << "allocation " << n;
    }
}

TEST(ReplicaAllocations, CalibrationLeavesTheReplicaAsItWas) {
    instance_ptr old_master = make_master();
    instance_ptr m = make_master();
    // A replica of the old layout that registered a metric and a cube of its own and recorded.
    auto make_replica = [&] {
        instance_ptr r = fork_of(old_master);
        EXPECT_EQ(TX_OK, tallix_calibrate(old_master.get(), r.get()));
        int own = tallix_register_counter(r.get(), "own");
        EXPECT_EQ(TX_OK, incr(r.get(), 0, own, cell_of(1), 1));
        EXPECT_EQ(TX_OK, incr(r.get(), 0, 0, cell_of(1), 1));
        EXPECT_EQ(1, create_cube(r.get(), "mine", SAMPLING_MODE_COMPREHENSIVE, 0));
        return r;
    };
    instance_ptr r0 = make_replica();
    // Then the master changed its layout.
    ASSERT_EQ(TX_OK, tallix_destroy_cube(m.get(), 2));
    ASSERT_EQ(1, create_cube(m.get(), "c", SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(2, create_cube(m.get(), "d", SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(2, tallix_register_hll(m.get(), "users", 8));
    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r0.get()));
    const std::string calibrated = snapshot(r0.get());

    for (long n = 1;; ++n) {
        instance_ptr r = make_replica();
        const std::string before = snapshot(r.get());
        alloc_hooks::arm(n);
        int rc = tallix_calibrate(m.get(), r.get());
        long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            EXPECT_EQ(calibrated, snapshot(r.get()));
            EXPECT_GT(n, 1) << "the calibration allocated nothing";
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
        ASSERT_EQ(before, snapshot(r.get())) << "allocation " << n;
        ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get())) << "retry after allocation " << n;
        ASSERT_EQ(calibrated, snapshot(r.get())) << "retry after allocation " << n;
    }
}

TEST(ReplicaAllocations, MergeFailsCleanly) {
    instance_ptr m = make_master();
    for (long n = 1;; ++n) {
        // The destination holds part of the layout, so the merge both copies and folds cubes.
        instance_ptr d = make_instance();
        ASSERT_EQ(0, tallix_register_counter(d.get(), "bytes"));
        ASSERT_EQ(0, create_cube(d.get(), "b", SAMPLING_MODE_COMPREHENSIVE, 4));
        ASSERT_EQ(TX_OK, incr(d.get(), 0, 0, cell_of(9), 1));
        alloc_hooks::arm(n);
        int rc = tallix_merge(d.get(), m.get());
        long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            EXPECT_GT(n, 1) << "the merge allocated nothing";
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
        // What was merged stays; the instance is consistent and takes the merge again.
        (void)snapshot(d.get());
        ASSERT_EQ(TX_OK, tallix_merge(d.get(), m.get())) << "allocation " << n;
        int b = find_cube(d.get(), "b");
        ASSERT_GE(b, 0);
        EXPECT_EQ(1, counter(d.get(), b, 0, cell_of(9))) << "allocation " << n;
    }
}

TEST(ReplicaAllocations, CalibratingAnUnchangedReplicaAllocatesNothing) {
    instance_ptr m = make_master();
    instance_ptr r = fork_of(m);
    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));
    ASSERT_EQ(TX_OK, incr(r.get(), 0, 0, cell_of(1), 1));
    alloc_hooks::arm();
    EXPECT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));
    EXPECT_EQ(0, alloc_hooks::disarm());
    EXPECT_EQ(1, counter(r.get(), 0, 0, cell_of(1)));
}

namespace {

// Cells of a cube that hold a value in some container without being a cell
// of its cell map: values a later cell could inherit.
int stale_values(const tx_cube& cube) {
    int32_t n = 0;
    const tx::key_ref* keys = tx::cell_manager_dump(*cube.cell_manager, &n);
    int stale = 0;
    for (size_t j = 0; j < cube.valid_metric_arr_len; ++j) {
        if (!cube.metrics[j]) continue;
        for (int32_t id : tx::metric_get_cell_ids(*cube.metrics[j]))
            if (id >= n || !keys[id]) ++stale;
    }
    return stale;
}

}  // namespace

TEST(ReplicaAllocations, FailedTopkMergeLeavesNoValueBehind) {
    // The source's heavier cells evict the destination's during the merge.
    instance_ptr s = make_instance();
    int s_hits = tallix_register_counter(s.get(), "hits");
    int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 3);
    for (long long e = 0; e < 3; ++e) ASSERT_EQ(TX_OK, incr(s.get(), s_top, s_hits, cell_of(100 + e), 1000 + e));
    for (long n = 1;; ++n) {
        instance_ptr d = make_instance();
        int hits = tallix_register_counter(d.get(), "hits");
        int other = tallix_register_counter(d.get(), "other");
        int top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 3);
        for (long long e = 0; e < 3; ++e) {
            ASSERT_EQ(TX_OK, incr(d.get(), top, hits, cell_of(e), 1 + e));
            ASSERT_EQ(TX_OK, incr(d.get(), top, other, cell_of(e), 7));
        }
        alloc_hooks::arm(n);
        int rc = tallix_merge(d.get(), s.get());
        long seen = alloc_hooks::disarm();
        EXPECT_EQ(0, stale_values(*d->cube[size_t(top)])) << "allocation " << n;
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            EXPECT_EQ(1002, counter(d.get(), top, hits, cell_of(102)));
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
    }
}

TEST(ReplicaAllocations, CopiedSketchOfAnotherPrecisionIsNeverLeftEmpty) {
    // a's cell holds a precision-14 sketch under its precision-10 metric (the
    // merge from b built it with b's precision); copying a's cube into an
    // instance without it rebuilds that sketch at precision 14.
    instance_ptr a = make_instance();
    const int users = tallix_register_hll(a.get(), "users", 10);
    const int cube = create_cube(a.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, hll_add(a.get(), cube, users, cell_of(2), "own"));
    instance_ptr b = make_instance();
    const int b_users = tallix_register_hll(b.get(), "users", 14);
    const int b_cube = create_cube(b.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(TX_OK, hll_add(b.get(), b_cube, b_users, cell_of(1), numbered("k", i)));
    ASSERT_EQ(TX_OK, tallix_merge(a.get(), b.get()));
    const std::string expected = blob(a.get(), cube, users, cell_of(1));
    ASSERT_EQ(expected, blob(b.get(), b_cube, b_users, cell_of(1)));

    for (long n = 1;; ++n) {
        instance_ptr d = make_instance();
        alloc_hooks::arm(n);
        const int rc = tallix_merge(d.get(), a.get());
        const long seen = alloc_hooks::disarm();
        if (rc == TX_OK) {
            const int d_cube = find_cube(d.get(), "web");
            ASSERT_GE(d_cube, 0) << "allocation " << n;
            EXPECT_EQ(expected, blob(d.get(), d_cube, users, cell_of(1))) << "allocation " << n;
        } else {
            ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
        }
        if (seen < n) break;
    }
}
