// Top-K cubes through the public API: ranking by the primary counter,
// eviction from every metric, reset and revival, and allocation-free
// recording into members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "tallix/instance.h"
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

TEST_F(TopkCube, SettingANegativePrimaryCounterFarUpSaturatesTheWeight) {
    // The primary counter can hold a negative value when it became primary
    // after it was set below 0. Raises past 2^63 must weigh as much as the
    // weight can hold, not wrap to a negative occurrence that weighs nothing.
    struct raise_case {
        int64_t from, to;
    };
    const raise_case cases[] = {
        {-1, INT64_MAX},                    // 2^63
        {INT64_MIN, INT64_MAX},             // 2^64 - 1
        {-(int64_t{1} << 62) - 1, (int64_t{1} << 62) + 1},  // 2^63 + 2
        {-5, int64_t{1} << 32},             // within range, beyond 32 bits
    };
    int n = 0;
    for (const raise_case& c : cases) {
        tallix_tag shared = test::int_tag("case", n++);
        const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, 1);
        ASSERT_GE(cube, 0);
        ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), cube, hits), TX_OK);
        // Key 0 takes the free place with weight 0 and a negative byte count ...
        ASSERT_EQ(set(cube, bytes, 0, c.from), TX_OK);
        // ... which becomes the primary counter and is raised.
        ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), cube, bytes), TX_OK);
        ASSERT_EQ(set(cube, bytes, 0, c.to), TX_OK) << c.from;
        // A far lighter newcomer cannot take the place.
        EXPECT_EQ(incr(cube, bytes, 1, 1000000), TX_ERR_FAILED) << c.from;
        EXPECT_EQ(get(cube, bytes, 0), c.to) << c.from;
        EXPECT_EQ(get(cube, bytes, 1), kNoCell) << c.from;
    }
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

// A cube whose 8 x K ids are all handed out (by churn among keys of equal
// weight) still admits newcomers, under ids that evicted members held, and
// they start from nothing in every metric. K = 20 spreads the free ids over
// more than one word of their set.
class TopkExhausted : public TopkCube, public ::testing::WithParamInterface<int> {
protected:
    const int K = GetParam();
    const tx::cell_manager& cells_of(const tallix* inst, int cube) { return *tx::cube_at(*inst, cube)->cell_manager; }
    // Churn among keys of equal weight until the cube has handed out all its
    // ids: K keys at a time are recorded in turn, each recording with a
    // `bytes` value too, until all K are members (or 50 rounds have passed);
    // then the next K, a little heavier.
    void churn(tallix* inst, int cube) {
        for (int phase = 0; phase < 1000 && cells_of(inst, cube).next_cell_id < 8 * K; ++phase) {
            int members = 0;
            for (int i = 0; i < 50 * K && members < K; ++i) {
                const std::string name = test::numbered(churn_prefix, phase * K + i % K);
                tallix_tag tag = test::str_tag("k", name.c_str());
                if (i % K == 0) members = 0;
                if (tallix_counter_incrby(inst, cube, hits, &tag, 1, 1 + phase) != TX_OK) continue;
                ++members;
                ASSERT_EQ(tallix_counter_incrby(inst, cube, bytes, &tag, 1, 1000), TX_OK);
            }
        }
        ASSERT_EQ(cells_of(inst, cube).next_cell_id, 8 * K) << "the churn is meant to use up the ids";
    }
    const char* churn_prefix = "churn";
    // Cells listed, against the count of cells held, with their ids.
    std::vector<int> listed_ids(const tallix* inst, int cube) {
        tallix_tag_list* list = nullptr;
        size_t n = 0;
        tallix_get_cells_used_by_cube(inst, cube, &list, &n);
        EXPECT_EQ(tallix_get_used_sampling(inst, cube), int(n));
        std::vector<int> ids;
        for (size_t i = 0; i < n; ++i) {
            tx::compound_key_buffer buf;
            ids.push_back(tx::cell_manager_find(cells_of(inst, cube), buf.build(list[i].tag, list[i].n_tag)));
            EXPECT_GE(ids.back(), 0);
            EXPECT_LT(ids.back(), 8 * K);
        }
        tallix_tag_list_arr_free(list, n);
        return ids;
    }
    int64_t value(const tallix* inst, int cube, int metric, int key) {
        tallix_tag tag = keys[size_t(key)].tag();
        tallix_tag_list list = {&tag, 1};
        int64_t v = 0;
        int rc = tallix_counter_get(inst, cube, metric, &list, &v);
        return rc == TX_OK ? v : -1000 + rc;
    }
    // The id the cube's next newcomer takes: the smallest no member holds.
    int smallest_free(const tallix* inst, int cube) {
        const std::vector<int> held = listed_ids(inst, cube);
        int id = 0;
        while (std::find(held.begin(), held.end(), id) != held.end()) ++id;
        return id;
    }
};

TEST_P(TopkExhausted, AHeavyNewcomerIsAdmittedAndCountedExactly) {
    const int cube = make_cube(K);
    churn(t.get(), cube);
    ASSERT_EQ(listed_ids(t.get(), cube).size(), size_t(K));
    for (int key = 0; key < 3; ++key) {
        const int expected_id = smallest_free(t.get(), cube);
        ASSERT_EQ(incr(cube, hits, key, 1000000000), TX_OK) << key;
        EXPECT_EQ(tx::cell_manager_find(cells_of(t.get(), cube), keys[size_t(key)].view()), expected_id);
        // The id's former values (hits and bytes of a churned key) are gone.
        EXPECT_EQ(get(cube, hits, key), 1000000000);
        EXPECT_EQ(get(cube, bytes, key), kNoCell);
        ASSERT_EQ(incr(cube, hits, key, 5), TX_OK);
        ASSERT_EQ(incr(cube, bytes, key, 7), TX_OK);
        EXPECT_EQ(get(cube, hits, key), 1000000005);
        EXPECT_EQ(get(cube, bytes, key), 7);
        EXPECT_EQ(listed_ids(t.get(), cube).size(), size_t(K));
    }
    EXPECT_EQ(cells_of(t.get(), cube).next_cell_id, 8 * K);

    // A reset gives the ids back from 0, in order.
    tallix_reset(t.get());
    for (int i = 0; i < K; ++i) {
        tallix_tag tag = test::int_tag("fresh", i);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &tag, 1, 10 + i), TX_OK);
        tx::compound_key_buffer buf;
        EXPECT_EQ(tx::cell_manager_find(cells_of(t.get(), cube), buf.build(&tag, 1)), i);
    }
    EXPECT_EQ(cells_of(t.get(), cube).next_cell_id, K);
}

TEST_P(TopkExhausted, ForkMergeAndCopy) {
    const int cube = make_cube(K);
    churn(t.get(), cube);

    // A fork starts with no cells and hands out its ids from 0.
    instance_ptr fork(tallix_fork(t.get()));
    ASSERT_NE(fork, nullptr);
    EXPECT_TRUE(listed_ids(fork.get(), cube).empty());
    {
        instance_ptr other(tallix_fork(t.get()));
        tallix_tag tag = keys[0].tag();
        ASSERT_EQ(tallix_counter_incrby(other.get(), cube, hits, &tag, 1, 50), TX_OK);
        EXPECT_EQ(tx::cell_manager_find(cells_of(other.get(), cube), keys[0].view()), 0);
    }

    // The exhausted cube merged into the fork: every member comes over with
    // its values.
    ASSERT_EQ(tallix_merge(fork.get(), t.get()), TX_OK);
    EXPECT_EQ(test::snapshot(fork.get()), test::snapshot(t.get()));
    listed_ids(fork.get(), cube);

    // The fork, exhausted too, merged back: the counts add up, and both
    // admit heavy newcomers under their smallest free ids.
    churn_prefix = "again";
    churn(fork.get(), cube);
    const std::string before = test::snapshot(t.get());
    ASSERT_EQ(tallix_merge(t.get(), fork.get()), TX_OK);
    EXPECT_NE(test::snapshot(t.get()), before);
    EXPECT_EQ(listed_ids(t.get(), cube).size(), size_t(K));
    for (tallix* inst : {t.get(), fork.get()}) {
        const int expected_id = smallest_free(inst, cube);
        tallix_tag heavy = keys[1].tag();
        ASSERT_EQ(tallix_counter_incrby(inst, cube, hits, &heavy, 1, 1000000000), TX_OK);
        EXPECT_EQ(value(inst, cube, hits, 1), 1000000000);
        EXPECT_EQ(value(inst, cube, bytes, 1), kNoCell);
        EXPECT_EQ(tx::cell_manager_find(cells_of(inst, cube), keys[1].view()), expected_id);
        listed_ids(inst, cube);
    }

    // A copy (a merge into an empty instance) hands out the same ids as its
    // source.
    instance_ptr copy = make_instance();
    ASSERT_EQ(tallix_merge(copy.get(), t.get()), TX_OK);
    EXPECT_EQ(test::snapshot(copy.get()), test::snapshot(t.get()));
    for (int key = 2; key < 4; ++key) {
        tallix_tag heavy = keys[size_t(key)].tag();
        for (tallix* inst : {t.get(), copy.get()}) {
            ASSERT_EQ(tallix_counter_incrby(inst, cube, hits, &heavy, 1, int64_t{2000000000} + key), TX_OK);
            EXPECT_EQ(value(inst, cube, hits, key), 2000000000 + key);
        }
        EXPECT_EQ(tx::cell_manager_find(cells_of(copy.get(), cube), keys[size_t(key)].view()),
                  tx::cell_manager_find(cells_of(t.get(), cube), keys[size_t(key)].view()));
        EXPECT_EQ(test::snapshot(copy.get()), test::snapshot(t.get()));
    }
}

// The set of free ids is made by the first newcomer after the ids ran out:
// a failed allocation there changes nothing, and remaking the set after a
// merge reuses its memory.
TEST_P(TopkExhausted, AllocationsOfTheFreeIds) {
    const int cube = make_cube(K);
    churn(t.get(), cube);
    const std::string before = test::snapshot(t.get());
    int rc = TX_ERR_FAILED;
    long n = 1;
    for (; n < 100 && rc != TX_OK; ++n) {
        alloc_hooks::arm(n);
        rc = incr(cube, hits, 0, 1000000000);
        const long seen = alloc_hooks::disarm();
        if (rc == TX_OK) {
            EXPECT_LT(seen, n);
            break;
        }
        EXPECT_EQ(rc, TX_ERR_FAILED);
        EXPECT_EQ(test::snapshot(t.get()), before) << "failing allocation " << n;
    }
    ASSERT_EQ(rc, TX_OK);
    EXPECT_GT(n, 2) << "the key and the set of free ids are allocated";
    EXPECT_EQ(get(cube, hits, 0), 1000000000);
    listed_ids(t.get(), cube);

    instance_ptr empty(tallix_fork(t.get()));
    ASSERT_EQ(tallix_merge(t.get(), empty.get()), TX_OK);
    ASSERT_FALSE(cells_of(t.get(), cube).free_ids_current);
    alloc_hooks::arm();
    EXPECT_EQ(incr(cube, bytes, 1, 1), TX_ERR_FAILED);  // weight 0: refused, after the set is made again
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    EXPECT_TRUE(cells_of(t.get(), cube).free_ids_current);
}

INSTANTIATE_TEST_SUITE_P(K, TopkExhausted, ::testing::Values(4, 20));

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
