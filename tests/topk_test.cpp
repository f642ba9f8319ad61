// Top-K cubes through the public API: ranking by the primary counter,
// eviction from every metric, reset and revival, and allocation-free
// recording into members.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "tallix/tallix_internal.h"
#include "test_util.h"
#include "topk_keys.h"

using test::instance_ptr;
using test::make_instance;
using topk_test::distinct_bucket_keys;

namespace {

class TopkCube : public ::testing::Test {
protected:
    instance_ptr t = make_instance();
    std::vector<topk_test::test_key> keys = distinct_bucket_keys(10);
    int hits = -1, bytes = -1;

    void SetUp() override {
        hits = tallix_register_counter(t.get(), "hits");
        bytes = tallix_register_counter(t.get(), "bytes");
    }
    int make_cube(size_t K) {
        tallix_tag shared = test::str_tag("service", "api");
        int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, K);
        EXPECT_GE(cube, 0);
        EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), cube, hits), TX_OK);
        return cube;
    }
    int incr(int cube, int metric, int key, int64_t n) {
        tallix_tag tag = keys[size_t(key)].tag();
        return tallix_counter_incrby(t.get(), cube, metric, &tag, 1, n);
    }
    int set(int cube, int metric, int key, int64_t value) {
        tallix_tag tag = keys[size_t(key)].tag();
        return tallix_counter_set(t.get(), cube, metric, &tag, 1, value);
    }
    // The value, or the query's error code as a value below -1000.
    int64_t get(int cube, int metric, int key) {
        tallix_tag tag = keys[size_t(key)].tag();
        tallix_tag_list list = {&tag, 1};
        int64_t v = 0;
        int rc = tallix_counter_get(t.get(), cube, metric, &list, &v);
        return rc == TX_OK ? v : -1000 + rc;
    }
    static constexpr int64_t kNoCell = -1000 + TX_ERR_INVALID_TAG;

    // Keys of the cells a metric (or the whole cube, metric -1) lists.
    std::set<std::string> cells(int cube, int metric = -1) {
        tallix_tag_list* list = nullptr;
        size_t n = 0;
        if (metric < 0) {
            tallix_get_cells_used_by_cube(t.get(), cube, &list, &n);
        } else {
            tallix_get_cells_used_by_metric(t.get(), cube, metric, &list, &n);
        }
        std::set<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(list[i].n_tag, 1u);
            out.insert(list[i].tag[0].value_str);
        }
        tallix_tag_list_arr_free(list, n);
        return out;
    }
    std::string name(int key) const { return keys[size_t(key)].value; }
};

TEST_F(TopkCube, EvictionClearsEveryMetric) {
    const int cube = make_cube(2);
    for (int k : {0, 1}) {
        ASSERT_EQ(incr(cube, hits, k, 10), TX_OK);
        ASSERT_EQ(incr(cube, bytes, k, 100 + k), TX_OK);
    }
    // Key 2 outweighs the smaller member, key 0, which loses every value.
    ASSERT_EQ(incr(cube, hits, 2, 20), TX_OK);
    EXPECT_EQ(get(cube, hits, 0), kNoCell);
    EXPECT_EQ(get(cube, bytes, 0), kNoCell);
    EXPECT_EQ(get(cube, bytes, 1), 101);
    EXPECT_EQ(get(cube, hits, 2), 20);
    EXPECT_EQ(cells(cube), (std::set<std::string>{name(1), name(2)}));
    EXPECT_EQ(cells(cube, bytes), (std::set<std::string>{name(1)}));
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 2);

    // The evicted key comes back as a new cell without its old values.
    ASSERT_EQ(incr(cube, hits, 0, 100), TX_OK);
    EXPECT_EQ(get(cube, hits, 0), 100);
    EXPECT_EQ(get(cube, bytes, 0), kNoCell);
    EXPECT_EQ(get(cube, bytes, 1), kNoCell) << "key 1 was the smaller member";
}

TEST_F(TopkCube, OnlyThePrimaryCounterWeighs) {
    const int cube = make_cube(1);
    // A non-primary recording fills the free place with weight 0 ...
    ASSERT_EQ(incr(cube, bytes, 0, 1000000), TX_OK);
    // ... and cannot displace a member: weight 0 never does.
    EXPECT_EQ(incr(cube, bytes, 1, 1), TX_ERR_FAILED);
    EXPECT_EQ(get(cube, bytes, 1), kNoCell);
    // Negative increments of other counters are fine on members.
    EXPECT_EQ(incr(cube, bytes, 0, -5), TX_OK);
    EXPECT_EQ(get(cube, bytes, 0), 999995);

    // Any weight on the primary counter beats a member of count 0.
    ASSERT_EQ(incr(cube, hits, 1, 1), TX_OK);
    EXPECT_EQ(get(cube, bytes, 0), kNoCell);

    // Switching the primary metric changes which later recordings weigh.
    ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), cube, bytes), TX_OK);
    EXPECT_EQ(incr(cube, hits, 2, 1000), TX_ERR_FAILED);
    EXPECT_EQ(incr(cube, bytes, 2, -1), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(incr(cube, bytes, 2, 5), TX_OK);
    EXPECT_EQ(get(cube, hits, 1), kNoCell);
}

TEST_F(TopkCube, SettingThePrimaryCounterWeighsTheDifference) {
    const int cube = make_cube(1);
    ASSERT_EQ(set(cube, hits, 0, 10), TX_OK);
    EXPECT_EQ(set(cube, hits, 0, 7), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(get(cube, hits, 0), 10);
    ASSERT_EQ(set(cube, hits, 0, 15), TX_OK);  // weight 5: the member counts 15
    EXPECT_EQ(incr(cube, hits, 1, 12), TX_ERR_FAILED);
    EXPECT_EQ(get(cube, hits, 0), 15);
    EXPECT_EQ(set(cube, hits, 2, -1), TX_ERR_INVALID_PARAM);
}

TEST_F(TopkCube, IncrementsBeyond32BitsSaturateTheWeight) {
    const int cube = make_cube(1);
    const int64_t big = int64_t{1} << 32;
    ASSERT_EQ(incr(cube, hits, 0, big), TX_OK);
    EXPECT_EQ(get(cube, hits, 0), big);
    // With the low 32 bits only, key 0 would weigh nothing and go.
    EXPECT_EQ(incr(cube, hits, 1, 1000000), TX_ERR_FAILED);
    EXPECT_EQ(get(cube, hits, 0), big);

    // A newcomer with such an increment displaces a lighter member.
    const int other = [&] {
        tallix_tag shared = test::str_tag("service", "other");
        int c = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, 1);
        EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), c, hits), TX_OK);
        return c;
    }();
    ASSERT_EQ(incr(other, hits, 0, 1000), TX_OK);
    EXPECT_EQ(incr(other, hits, 1, big + 1), TX_OK);
    EXPECT_EQ(get(other, hits, 0), kNoCell);
    EXPECT_EQ(get(other, hits, 1), big + 1);
}

TEST_F(TopkCube, ResetAndRevival) {
    const int cube = make_cube(2);
    ASSERT_EQ(incr(cube, hits, 0, 5), TX_OK);
    ASSERT_EQ(incr(cube, hits, 1, 6), TX_OK);
    tallix_reset(t.get());
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 0);
    EXPECT_EQ(get(cube, hits, 0), kNoCell);
    EXPECT_TRUE(cells(cube).empty());

    // The set is full of dying entries: weight 0 revives a former member only.
    EXPECT_EQ(incr(cube, bytes, 2, 1), TX_ERR_FAILED);
    EXPECT_EQ(incr(cube, bytes, 1, 1), TX_OK);
    EXPECT_EQ(get(cube, bytes, 1), 1);
    EXPECT_EQ(get(cube, hits, 1), kNoCell) << "values do not come back";
    ASSERT_EQ(incr(cube, hits, 2, 3), TX_OK);
    EXPECT_EQ(cells(cube), (std::set<std::string>{name(1), name(2)}));
}

TEST_F(TopkCube, ExhaustedIdSpaceRefusesButStillEvicts) {
    const int cube = make_cube(1);
    for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(incr(cube, hits, k, k + 1), TX_OK) << k;
        ASSERT_EQ(incr(cube, bytes, k, 7), TX_OK) << k;
    }
    // The ninth newcomer outweighs key 7 but no cell id is left for it.
    EXPECT_EQ(incr(cube, hits, 8, 9), TX_ERR_FAILED);
    EXPECT_EQ(get(cube, hits, 7), kNoCell);
    EXPECT_EQ(get(cube, bytes, 7), kNoCell);
    EXPECT_EQ(get(cube, hits, 8), kNoCell);
    EXPECT_EQ(incr(cube, bytes, 8, 1), TX_ERR_FAILED);
    EXPECT_TRUE(cells(cube).empty());
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 1);

    tallix_reset(t.get());
    EXPECT_EQ(incr(cube, hits, 8, 1), TX_OK);
    EXPECT_EQ(get(cube, hits, 8), 1);
}

// A member that its cube holds without a cell, for want of an id, becomes an
// ordinary cell (with no values) of a merge destination that has ids to give:
// the destination must count that key's later recordings.
TEST_F(TopkCube, MergeGivesACellToAMemberHeldWithoutOne) {
    const int cube = make_cube(1);
    instance_ptr dest(tallix_fork(t.get()));
    ASSERT_NE(dest, nullptr);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(incr(cube, hits, k, k + 1), TX_OK) << k;
    ASSERT_EQ(incr(cube, hits, 8, 9), TX_ERR_FAILED);  // held without a cell
    ASSERT_EQ(tallix_get_used_sampling(t.get(), cube), 1);

    ASSERT_EQ(tallix_merge(dest.get(), t.get()), TX_OK);
    tallix_tag tag = keys[8].tag();
    tallix_tag_list list = {&tag, 1};
    int64_t v = 0;
    EXPECT_EQ(tallix_get_used_sampling(dest.get(), cube), 1);
    tallix_tag_list* listed = nullptr;
    size_t n = 0;
    tallix_get_cells_used_by_cube(dest.get(), cube, &listed, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_TRUE(tallix_tag_list_cmp(&listed[0], &list));
    tallix_tag_list_arr_free(listed, n);
    EXPECT_EQ(tallix_counter_get(dest.get(), cube, hits, &list, &v), TX_ERR_INVALID_TAG);  // no values came

    EXPECT_EQ(tallix_counter_incrby(dest.get(), cube, hits, &tag, 1, 5), TX_OK);
    EXPECT_EQ(tallix_counter_get(dest.get(), cube, hits, &list, &v), TX_OK);
    EXPECT_EQ(v, 5);
}

TEST_F(TopkCube, FailedAllocationEvictsNothing) {
    // Fail the first, second, ... allocation of an evicting newcomer, each time
    // in a fresh cube, until the call gets through.
    int rc = TX_ERR_FAILED;
    long n = 1;
    for (; n < 100 && rc != TX_OK; ++n) {
        t = make_instance();
        SetUp();
        const int cube = make_cube(2);
        ASSERT_EQ(incr(cube, hits, 0, 10), TX_OK);
        ASSERT_EQ(incr(cube, hits, 1, 20), TX_OK);
        ASSERT_EQ(incr(cube, bytes, 0, 7), TX_OK);
        alloc_hooks::arm(n);
        rc = incr(cube, hits, 2, 1000);
        const long seen = alloc_hooks::disarm();
        if (rc == TX_OK) {
            EXPECT_LT(seen, n) << "succeeded without meeting the failure";
            EXPECT_EQ(get(cube, bytes, 0), kNoCell);
            EXPECT_EQ(get(cube, hits, 2), 1000);
            EXPECT_EQ(cells(cube), (std::set<std::string>{name(1), name(2)}));
            break;
        }
        EXPECT_EQ(rc, TX_ERR_FAILED);
        EXPECT_EQ(get(cube, bytes, 0), 7) << "failing allocation " << n;
        EXPECT_EQ(get(cube, hits, 1), 20);
        EXPECT_EQ(get(cube, hits, 2), kNoCell);
        EXPECT_EQ(cells(cube), (std::set<std::string>{name(0), name(1)}));
        EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 2);
    }
    EXPECT_EQ(rc, TX_OK);
    EXPECT_GT(n, 1);
}

TEST_F(TopkCube, RecordingIntoMembersAllocatesNothing) {
    const int cube = make_cube(8);
    for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(incr(cube, hits, k, 100), TX_OK);
        ASSERT_EQ(set(cube, bytes, k, 1), TX_OK);
    }
    std::vector<tallix_tag> tags;
    for (int k = 0; k < 8; ++k) tags.push_back(keys[size_t(k)].tag());
    alloc_hooks::arm();
    for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tags[size_t(k)], 1, round), TX_OK);
            EXPECT_EQ(tallix_counter_incrby(t.get(), cube, bytes, &tags[size_t(k)], 1, 3), TX_OK);
            EXPECT_EQ(tallix_counter_set(t.get(), cube, hits, &tags[size_t(k)], 1, 1000000 * int64_t(round + 1)), TX_OK);
            tallix_tag_list list = {&tags[size_t(k)], 1};
            int64_t v = 0;
            EXPECT_EQ(tallix_counter_get(t.get(), cube, hits, &list, &v), TX_OK);
        }
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);

    // After a reset the same cells come back in place: revived, not copied.
    tallix_reset(t.get());
    alloc_hooks::arm();
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tags[size_t(k)], 1, 5), TX_OK);
        EXPECT_EQ(tallix_counter_incrby(t.get(), cube, bytes, &tags[size_t(k)], 1, 1), TX_OK);
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 8);

    // The counting sees allocations at all: a newcomer copies its key.
    tallix_tag fresh = keys[9].tag();
    alloc_hooks::arm();
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &fresh, 1, 1 << 30), TX_OK);
    EXPECT_GT(alloc_hooks::disarm(), 0);
}

// A seeded run of recordings, counter sets, merges, copies and resets over
// two replicas, stopped before any cube has handed out all its ids: the cells,
// their ids and values and every cube's next id after each call, folded into
// one digest. The digest was taken from the library as it stood before
// exhausted cubes reused ids (with glibc's rand, which the decay draws use),
// so everything before exhaustion still happens exactly as it did.
TEST(TopkBeforeExhaustion, SeededRunGivesTheSameCellsIdsAndValues) {
    instance_ptr a = make_instance();
    const int hits = tallix_register_counter(a.get(), "hits");
    const int bytes = tallix_register_counter(a.get(), "bytes");
    tallix_tag api = test::str_tag("service", "api"), db = test::str_tag("service", "db");
    const int cubes[2] = {tallix_create_cube(a.get(), &api, 1, SAMPLING_MODE_TOPK, 6),
                          tallix_create_cube(a.get(), &db, 1, SAMPLING_MODE_TOPK, 3)};
    for (int c : cubes) ASSERT_EQ(tallix_cube_set_primary_metric(a.get(), c, hits), TX_OK);
    instance_ptr b(tallix_fork(a.get()));
    ASSERT_NE(b, nullptr);

    std::ostringstream trace;
    auto state = [&](const tallix* t) {
        for (int c : cubes) {
            const tx::cell_manager& cm = *tx::cube_at(*t, c)->cell_manager;
            trace << "|" << cm.next_cell_id << "/" << tallix_get_used_sampling(t, c) << ":";
            tallix_tag_list* list = nullptr;
            size_t n = 0;
            tallix_get_cells_used_by_cube(t, c, &list, &n);
            for (size_t i = 0; i < n; ++i) {
                tx::compound_key_buffer buf;
                trace << list[i].tag[0].value_longlong << "@"
                      << tx::cell_manager_find(cm, buf.build(list[i].tag, list[i].n_tag));
                for (int m : {hits, bytes}) {
                    int64_t v = -1;
                    trace << "," << (tallix_counter_get(t, c, m, &list[i], &v) == TX_OK ? v : -1);
                }
                trace << ";";
            }
            tallix_tag_list_arr_free(list, n);
        }
    };
    auto exhausted = [&](const tallix* t) {
        for (int c : cubes) {
            const tx::cell_manager& cm = *tx::cube_at(*t, c)->cell_manager;
            if (cm.next_cell_id >= 8 * cm.max_cell_num) return true;
        }
        return false;
    };

    std::srand(20261221);
    std::minstd_rand pick(5);
    int steps = 0;
    for (; steps < 4000 && !exhausted(a.get()) && !exhausted(b.get()); ++steps) {
        tallix* t = pick() % 2 ? a.get() : b.get();
        const int cube = cubes[pick() % 2];
        const int op = int(pick() % 1000);
        // The keys in use drift and weigh more and more, so that members come
        // and go.
        const long long k = steps / 30 + (long long)(pick() % 10);
        tallix_tag tag = test::int_tag("k", k);
        int rc = 0;
        if (op < 600) {
            rc = tallix_counter_incrby(t, cube, hits, &tag, 1, int64_t(1 + steps / 10 + pick() % 8));
        } else if (op < 750) {
            rc = tallix_counter_incrby(t, cube, bytes, &tag, 1, int64_t(pick() % 1000));
        } else if (op < 850) {
            tallix_tag_list one = {&tag, 1};
            int64_t v = 0;
            tallix_counter_get(t, cube, hits, &one, &v);
            rc = tallix_counter_set(t, cube, hits, &tag, 1, v + int64_t(pick() % 6));
        } else if (op < 930) {
            rc = tallix_merge(a.get(), b.get());
        } else if (op < 995) {
            // A merge into an empty instance copies every cube whole.
            instance_ptr c = make_instance();
            rc = tallix_merge(c.get(), t);
            state(c.get());
        } else {
            tallix_reset(t);
        }
        trace << "\n" << steps << ":" << rc;
        state(a.get());
        state(b.get());
    }
    const std::string text = trace.str();
    uint64_t digest = 14695981039346656037ull;
    for (unsigned char ch : text) digest = (digest ^ ch) * 1099511628211ull;
    EXPECT_EQ(steps, 557) << "the step before which a cube had handed out all its ids";
    EXPECT_EQ(digest, 17635462148779677284ull);
}

}  // namespace
