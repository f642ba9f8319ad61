// Allocations of forks, calibrations and merges: each one is made to fail in
// turn (no exception escapes, nothing leaks, the instances stay usable), and a
// calibration with nothing to change makes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "replicas_util.h"
#include "tallix/instance.h"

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

namespace {

// What a merge can leave, cube by cube (by name), cell by cell, metric by
// metric: a counter's value or a sketch's or histogram's blob.
const char* const kMergeCubes[] = {"web", "only_src", "top", "mine"};
using merge_state = std::map<std::string, cube_values>;

merge_state observe_merge(const tallix* t) {
    merge_state out;
    for (const char* name : kMergeCubes)
        if (int id = find_cube(t, name); id >= 0) out[name] = values_of(t, id);
    return out;
}

// A source with every metric type in a comprehensive cube the destination
// shares, a cube the destination lacks, a top-K cube the destination shares,
// and a metric the destination lacks.
instance_ptr make_merge_source() {
    instance_ptr s = make_instance();
    const int hits = tallix_register_counter(s.get(), "hits");
    const int users = tallix_register_hll(s.get(), "users", 8);
    const int lat = tallix_register_hist(s.get(), "lat", 1, 100000, 2);
    const int extra = tallix_register_counter(s.get(), "extra");
    const int web = create_cube(s.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    const int only = create_cube(s.get(), "only_src", SAMPLING_MODE_COMPREHENSIVE, 0);
    const int top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 3);
    for (long long e = 0; e < 6; ++e) {
        EXPECT_EQ(TX_OK, incr(s.get(), web, hits, cell_of(e), e + 1));
        EXPECT_EQ(TX_OK, hll_add(s.get(), web, users, cell_of(e), numbered("u", e)));
        EXPECT_EQ(TX_OK, hist(s.get(), web, lat, cell_of(e), 100 * (e + 1)));
        EXPECT_EQ(TX_OK, incr(s.get(), web, extra, cell_of(e), 1));
        EXPECT_EQ(TX_OK, hll_add(s.get(), only, users, cell_of(e), "x"));
        EXPECT_EQ(TX_OK, hist(s.get(), only, lat, cell_of(e), 7));
    }
    for (long long e = 0; e < 3; ++e) EXPECT_EQ(TX_OK, incr(s.get(), top, hits, cell_of(100 + e), 1000 + e));
    return s;
}

// A destination holding cells of "web" (some shared with the source), a top-K
// cube whose members the source's outweigh, and a cube of its own.
instance_ptr make_merge_destination() {
    instance_ptr d = make_instance();
    const int users = tallix_register_hll(d.get(), "users", 8);
    const int hits = tallix_register_counter(d.get(), "hits");
    const int lat = tallix_register_hist(d.get(), "lat", 1, 100000, 2);
    const int mine = create_cube(d.get(), "mine", SAMPLING_MODE_COMPREHENSIVE, 0);
    const int web = create_cube(d.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    const int top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 3);
    EXPECT_EQ(TX_OK, tallix_cube_set_primary_metric(d.get(), top, hits));
    EXPECT_EQ(TX_OK, incr(d.get(), mine, hits, cell_of(1), 5));
    for (long long e = 3; e < 9; ++e) {
        EXPECT_EQ(TX_OK, incr(d.get(), web, hits, cell_of(e), 10));
        EXPECT_EQ(TX_OK, hll_add(d.get(), web, users, cell_of(e), "d"));
        EXPECT_EQ(TX_OK, hist(d.get(), web, lat, cell_of(e), 3));
    }
    for (long long e = 0; e < 3; ++e) {
        EXPECT_EQ(TX_OK, incr(d.get(), top, hits, cell_of(e), 1 + e));
    }
    return d;
}

// The metric names of an instance, by id.
std::vector<std::string> metric_names(const tallix* t) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n_metrics(t); ++i) out.emplace_back(tallix_get_metric_name(t, int(i)));
    return out;
}

}  // namespace

TEST(ReplicaAllocations, FailedMergeLeavesEachValueMergedOrUntouched) {
    // A merge that runs out of memory keeps what it merged before: every value
    // of the destination is then either what it held before the merge or what
    // the whole merge gives it, never a part of a value, never lost; and the
    // call says that it failed.
    instance_ptr s = make_merge_source();
    instance_ptr d0 = make_merge_destination();
    const merge_state before = observe_merge(d0.get());
    const std::vector<std::string> names_before = metric_names(d0.get());
    std::srand(3);
    ASSERT_EQ(TX_OK, tallix_merge(d0.get(), s.get()));
    const merge_state after = observe_merge(d0.get());
    const std::vector<std::string> names_after = metric_names(d0.get());
    ASSERT_EQ(after.size(), 4u);
    ASSERT_EQ(after.at("only_src").size(), 6u);

    auto value = [](const merge_state& st, const std::string& cube, const std::string& cell, const std::string& m) {
        auto c = st.find(cube);
        if (c == st.end()) return std::string("<no cube>");
        auto r = c->second.find(cell);
        if (r == c->second.end()) return std::string("<no cell>");
        auto v = r->second.find(m);
        return v == r->second.end() ? std::string("<no value>") : v->second;
    };
    long n = 1;
    for (;; ++n) {
        instance_ptr d = make_merge_destination();
        std::srand(3);
        alloc_hooks::arm(n);
        const int rc = tallix_merge(d.get(), s.get());
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            EXPECT_EQ(after, observe_merge(d.get()));
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
        const merge_state now = observe_merge(d.get());
        // Metrics registered so far are the first ones of the whole merge.
        const std::vector<std::string> names = metric_names(d.get());
        ASSERT_LE(names.size(), names_after.size());
        ASSERT_GE(names.size(), names_before.size());
        EXPECT_TRUE(std::equal(names.begin(), names.end(), names_after.begin())) << "allocation " << n;
        for (const char* cube : kMergeCubes) {
            std::set<std::string> cells;
            for (const merge_state* st : {&before, &after, &now})
                if (auto c = st->find(cube); c != st->end())
                    for (const auto& [cell, row] : c->second) cells.insert(cell);
            for (const std::string& cell : cells) {
                for (const std::string& m : names_after) {
                    const std::string v = value(now, cube, cell, m);
                    const std::string b = value(before, cube, cell, m);
                    const std::string a = value(after, cube, cell, m);
                    const bool ok = v == a || v == b || (v == "<no cell>" && (b == "<no value>" || b == "<no cell>")) ||
                                    (v == "<no value>" && (b == "<no cell>" || a == "<no cell>"));
                    EXPECT_TRUE(ok) << "allocation " << n << ": " << cube << " " << cell << " " << m << " holds "
                                    << v << ", before " << b << ", after " << a;
                }
            }
        }
        // The destination stays usable: it exports and takes the rest.
        ASSERT_EQ(TX_OK, incr(d.get(), find_cube(d.get(), "web"), 1, cell_of(50), 1)) << "allocation " << n;
    }
}

TEST(ReplicaAllocations, ForkAndCalibrationOfEveryCubeAndMetricKind) {
    // Sketch and histogram masters, top-K cubes with their sketches: a fork
    // gives null, a calibration fails with the replica as it was.
    instance_ptr m = make_merge_source();
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        tallix* f = tallix_fork(m.get());
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            ASSERT_NE(nullptr, f);
            EXPECT_EQ(cubes(m.get()), cubes(f));
            EXPECT_EQ(metric_names(m.get()), metric_names(f));
            tallix_free(f);
            break;
        }
        EXPECT_EQ(nullptr, f) << "allocation " << n;
    }

    // A replica that recorded into every cube; then the master replaces a
    // cube by a top-K one and registers a histogram.
    auto make_replica = [&] {
        instance_ptr r = fork_of(m);
        EXPECT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));
        EXPECT_EQ(TX_OK, incr(r.get(), 0, 0, cell_of(1), 1));
        EXPECT_EQ(TX_OK, hll_add(r.get(), 1, 1, cell_of(1), "r"));
        EXPECT_EQ(TX_OK, hist(r.get(), 1, 2, cell_of(1), 9));
        EXPECT_EQ(TX_OK, incr(r.get(), 2, 0, cell_of(1), 1));
        return r;
    };
    instance_ptr changed = make_merge_source();
    m.swap(changed);
    ASSERT_EQ(TX_OK, tallix_destroy_cube(m.get(), 1));
    ASSERT_EQ(1, create_cube(m.get(), "new_top", SAMPLING_MODE_TOPK, 5));
    ASSERT_EQ(4, tallix_register_hist(m.get(), "size", 1, 1 << 20, 3));
    m.swap(changed);  // m: the old layout, changed: the new one

    instance_ptr r0 = make_replica();
    ASSERT_EQ(TX_OK, tallix_calibrate(changed.get(), r0.get()));
    const std::string calibrated = test::snapshot_with_blobs(r0.get());
    for (long n = 1;; ++n) {
        instance_ptr r = make_replica();
        const std::string before = test::snapshot_with_blobs(r.get());
        alloc_hooks::arm(n);
        const int rc = tallix_calibrate(changed.get(), r.get());
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            EXPECT_EQ(calibrated, test::snapshot_with_blobs(r.get()));
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc) << "allocation " << n;
        ASSERT_EQ(before, test::snapshot_with_blobs(r.get())) << "allocation " << n;
        ASSERT_EQ(TX_OK, tallix_calibrate(changed.get(), r.get())) << "retry after allocation " << n;
        ASSERT_EQ(calibrated, test::snapshot_with_blobs(r.get())) << "retry after allocation " << n;
    }
}

TEST(ReplicaAllocations, CalibrationAfterLongCubeChurnFailsWithTheReplicaAsItWas) {
    // A replica whose cube registry saw many cubes come and go: installing a
    // calibration's new cubes can make the registry's table rehash. That
    // allocation, the last of the calibration, must fail it as cleanly as
    // the others. Two replicas go through the same history: one shows how
    // many allocations each calibration makes, the other has its last ones fail.
    constexpr int kCubes = 50;
    constexpr int kChurn = 49;
    constexpr int kRounds = 400;
    instance_ptr m = make_instance();
    std::vector<std::string> names;  // by cube id
    for (int i = 0; i < kCubes; ++i) {
        names.push_back(numbered("c", i));
        ASSERT_EQ(i, create_cube(m.get(), names.back().c_str(), SAMPLING_MODE_COMPREHENSIVE, 0));
    }
    int next = kCubes;
    instance_ptr guide = fork_of(m);
    instance_ptr r = fork_of(m);
    // The replica's registry finds every cube of the layout at its id.
    auto registry_matches = [&](const tallix* t, const std::vector<std::string>& layout) {
        for (int i = 0; i < kCubes; ++i)
            if (find_cube(t, layout[size_t(i)].c_str()) != i) return false;
        return true;
    };
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::string> old_names = names;
        for (int k = 0; k < kChurn; ++k) {
            const int slot = int((uint64_t(round) * 2654435761u + uint64_t(k) * 40503u) % kCubes);
            ASSERT_EQ(TX_OK, tallix_destroy_cube(m.get(), slot));
            names[size_t(slot)] = numbered("c", next++);
            ASSERT_EQ(slot, create_cube(m.get(), names[size_t(slot)].c_str(), SAMPLING_MODE_COMPREHENSIVE, 0));
        }
        alloc_hooks::arm();
        ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), guide.get()));
        const long allocations = alloc_hooks::disarm();
        const std::string calibrated = snapshot(guide.get());
        const std::string before = snapshot(r.get());
        for (long n = allocations; n > 0 && n + 2 > allocations; --n) {
            alloc_hooks::arm(n);
            const int rc = tallix_calibrate(m.get(), r.get());
            alloc_hooks::disarm();
            ASSERT_EQ(TX_ERR_FAILED, rc) << "round " << round << ", allocation " << n;
            ASSERT_EQ(before, snapshot(r.get())) << "round " << round << ", allocation " << n;
            ASSERT_TRUE(registry_matches(r.get(), old_names)) << "round " << round << ", allocation " << n;
        }
        ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get())) << "round " << round;
        ASSERT_EQ(calibrated, snapshot(r.get())) << "round " << round;
        ASSERT_TRUE(registry_matches(r.get(), names)) << "round " << round;
    }
}
