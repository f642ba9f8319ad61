// The instance's own decay generator (tallix_set_random_seed): an instance
// seeded with s records exactly what it records with rand() after srand(s),
// across cubes created, merged in and calibrated in later, resets, merges and
// calibrations; replicas draw streams of their own, reproducibly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "tallix/tallix.h"
#include "test_util.h"

namespace {

using test::instance_ptr;

constexpr int kHits = 0;   // the top-K cubes' primary counter
constexpr int kBytes = 1;  // a second counter

tallix_tag cube_tag(const char* name) { return test::str_tag("cube", name); }

// A top-K cube of K cells ranked by kHits; returns its id.
int topk_cube(tallix* t, const char* name, size_t k) {
    const tallix_tag tag = cube_tag(name);
    const int id = tallix_create_cube(t, &tag, 1, SAMPLING_MODE_TOPK, k);
    EXPECT_GE(id, 0);
    EXPECT_EQ(tallix_cube_set_primary_metric(t, id, kHits), TX_OK);
    return id;
}

void register_metrics(tallix* t) {
    ASSERT_EQ(tallix_register_counter(t, "hits"), kHits);
    ASSERT_EQ(tallix_register_counter(t, "bytes"), kBytes);
}

// Two top-K cubes and a comprehensive one.
instance_ptr make_master() {
    instance_ptr m(tallix_new());
    register_metrics(m.get());
    topk_cube(m.get(), "a", 6);
    topk_cube(m.get(), "b", 12);
    const tallix_tag c = cube_tag("c");
    EXPECT_GE(tallix_create_cube(m.get(), &c, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    return m;
}

// What a workload saw: refused recordings, and keys that held a cell at
// some point, per cube (more of them than the cube's K means evictions).
struct seen {
    int refused = 0;
    std::set<std::pair<int, long long>> admitted;
};

// Records n events into the given cubes, drawing keys and weights from a
// generator of the test's own, never from rand(): half the keys from a
// skewed range (a few heavy, many light), half evenly from 400 keys (more
// than a row has buckets), which contend for the last places of the cubes
// and wear down one another's buckets.
void record(tallix* t, std::mt19937& pick, std::initializer_list<int> cubes, int n, seen& s) {
    const std::vector<int> ids(cubes);
    for (int i = 0; i < n; ++i) {
        const int cube = ids[pick() % ids.size()];
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(pick);
        const long long key = pick() % 2 == 0 ? static_cast<long long>(std::exp(u * std::log(300.0)))
                                              : 1000 + static_cast<long long>(pick() % 400);
        const int64_t weight = pick() % 16 == 0 ? 1 + pick() % 40 : 1 + pick() % 3;
        const tallix_tag tag = test::int_tag("key", key);
        const int rc = tallix_counter_incrby(t, cube, kHits, &tag, 1, weight);
        if (rc == TX_ERR_FAILED) {
            ++s.refused;
            continue;
        }
        ASSERT_EQ(rc, TX_OK);
        s.admitted.emplace(cube, key);
        ASSERT_EQ(tallix_counter_incrby(t, cube, kBytes, &tag, 1, 100 + key), TX_OK);
    }
}

// A source for the merge: a top-K cube the destination lacks, recorded
// with a generator of its own (so it is alike in every run).
instance_ptr make_merge_source() {
    instance_ptr h(tallix_new());
    register_metrics(h.get());
    EXPECT_EQ(tallix_set_random_seed(h.get(), 99), TX_OK);
    const int cube = topk_cube(h.get(), "merged", 7);
    std::mt19937 pick(5);
    seen ignored;
    record(h.get(), pick, {cube}, 3000, ignored);
    return h;
}

// Everything observable of an instance: cells and values, and the export.
std::string observe(const tallix* t) {
    tallix_json_exporter* e = tallix_json_exporter_new();
    test::c_text json(tallix_json_exporter_export(e, t, timeval{1700000000, 0}));
    tallix_json_exporter_free(e);
    return test::snapshot(t) + (json ? json.get() : "(no export)");
}

struct run_result {
    std::string text;
    seen stats;
};

// The workload on a replica of a master: recordings into the master's
// cubes, then into a cube calibration brings in, one created here and one a
// merge brings in, a reset, `between` (the run's switch of generator, if
// any) and more recordings; the instance is observed after each step.
// `seed_replica` chooses the generator.
run_result run(const std::function<void(tallix*)>& seed_replica,
               const std::function<void(tallix*)>& between = [](tallix*) {}) {
    instance_ptr master = make_master();
    instance_ptr t(tallix_fork(master.get()));
    instance_ptr source = make_merge_source();
    seed_replica(t.get());
    std::mt19937 pick(11);
    run_result r;
    record(t.get(), pick, {0, 1, 2}, 8000, r.stats);
    r.text += observe(t.get());

    const int calibrated = topk_cube(master.get(), "calibrated", 9);
    EXPECT_EQ(tallix_calibrate(master.get(), t.get()), TX_OK);
    record(t.get(), pick, {0, calibrated}, 4000, r.stats);
    r.text += observe(t.get());

    const int created = topk_cube(t.get(), "created", 5);
    record(t.get(), pick, {1, created, calibrated}, 4000, r.stats);
    r.text += observe(t.get());

    EXPECT_EQ(tallix_merge(t.get(), source.get()), TX_OK);
    const tallix_tag merged_tag = cube_tag("merged");
    const int merged = tallix_find_cube(t.get(), &merged_tag, 1);
    EXPECT_GE(merged, 0);
    record(t.get(), pick, {0, merged, created}, 4000, r.stats);
    r.text += observe(t.get());

    tallix_reset(t.get());
    between(t.get());
    record(t.get(), pick, {0, 1, 2, calibrated, created, merged}, 8000, r.stats);
    r.text += observe(t.get());
    return r;
}

run_result run_with_rand(unsigned seed) {
    return run([seed](tallix*) { std::srand(seed); });
}

run_result run_seeded(unsigned seed) {
    return run([seed](tallix* t) { ASSERT_EQ(tallix_set_random_seed(t, seed), TX_OK); });
}

// The first value rand() gives after srand(seed).
int first_rand(unsigned seed) {
    std::srand(seed);
    return std::rand();
}

TEST(TopkRandom, SeededInstanceRecordsWhatRandGivesAfterSrand) {
    for (unsigned seed : {1u, 0u, 20240611u, 4294967295u}) {
        SCOPED_TRACE(seed);
        const run_result with_rand = run_with_rand(seed);
        // The workload meets decays and evictions: refused cells, and more
        // keys admitted than the cubes hold.
        EXPECT_GT(with_rand.stats.refused, 1000);
        EXPECT_GT(with_rand.stats.admitted.size(), 6u + 12 + 9 + 5 + 7 + 300);

        const int untouched = first_rand(777);
        std::srand(777);
        const run_result seeded = run_seeded(seed);
        EXPECT_EQ(std::rand(), untouched) << "the seeded instance drew from rand()";
        EXPECT_EQ(seeded.text, with_rand.text);
        EXPECT_EQ(seeded.stats.refused, with_rand.stats.refused);
        EXPECT_EQ(seeded.stats.admitted, with_rand.stats.admitted);
    }
    // The draws decide the result: another seed gives another one.
    EXPECT_NE(run_with_rand(2).text, run_with_rand(3).text);
}

TEST(TopkRandom, BackToRandMidway) {
    const run_result with_rand = run([](tallix*) { std::srand(31); }, [](tallix*) { std::srand(32); });
    const run_result switched = run([](tallix* t) { ASSERT_EQ(tallix_set_random_seed(t, 31), TX_OK); },
                                    [](tallix* t) {
                                        ASSERT_EQ(tallix_use_process_random(t), TX_OK);
                                        std::srand(32);
                                    });
    EXPECT_EQ(switched.text, with_rand.text);
    // And seeding again midway restarts the instance's stream.
    const run_result reseeded = run([](tallix* t) { ASSERT_EQ(tallix_set_random_seed(t, 31), TX_OK); },
                                    [](tallix* t) { ASSERT_EQ(tallix_set_random_seed(t, 32), TX_OK); });
    EXPECT_EQ(reseeded.text, with_rand.text);
}

// ---- forks

// A master with one top-K cube, and a rand-free workload for its replicas.
instance_ptr make_small_master() {
    instance_ptr m(tallix_new());
    register_metrics(m.get());
    topk_cube(m.get(), "a", 8);
    return m;
}

// Keys of equal weight, far more than the cube holds: which 8 of them it
// holds at the end, and their counts, rest on the decay draws.
std::string record_small(tallix* t) {
    std::mt19937 pick(3);
    for (int i = 0; i < 6000; ++i) {
        const tallix_tag tag = test::int_tag("key", pick() % 200);
        const int rc = tallix_counter_incrby(t, 0, kHits, &tag, 1, 1);
        EXPECT_TRUE(rc == TX_OK || rc == TX_ERR_FAILED) << rc;
    }
    return observe(t);
}

// The documented seed of the n-th replica of an instance seeded with s.
unsigned replica_seed(unsigned s, unsigned n) {
    uint32_t h = s + n * 0x9E3779B9u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

TEST(TopkRandom, ReplicasDrawStreamsOfTheirOwnReproducibly) {
    constexpr unsigned kSeed = 1234;
    instance_ptr master = make_small_master();
    ASSERT_EQ(tallix_set_random_seed(master.get(), kSeed), TX_OK);
    instance_ptr r1(tallix_fork(master.get()));
    instance_ptr r2(tallix_fork(master.get()));
    instance_ptr r3(tallix_fork(master.get()));
    const std::string s1 = record_small(r1.get());
    const std::string s2 = record_small(r2.get());
    const std::string s3 = record_small(r3.get());
    const std::string own = record_small(master.get());
    EXPECT_NE(s1, s2);
    EXPECT_NE(s1, s3);
    EXPECT_NE(s2, s3);
    EXPECT_NE(own, s1);

    // The n-th replica records what rand() gives after srand(replica seed n).
    instance_ptr plain = make_small_master();
    std::srand(replica_seed(kSeed, 2));
    EXPECT_EQ(record_small(plain.get()), s2);

    // Another master with the same seed forks the same replicas, in order;
    // seeding again counts the forks from the start again.
    instance_ptr again = make_small_master();
    ASSERT_EQ(tallix_set_random_seed(again.get(), kSeed), TX_OK);
    instance_ptr q1(tallix_fork(again.get()));
    EXPECT_EQ(record_small(q1.get()), s1);
    ASSERT_EQ(tallix_set_random_seed(again.get(), kSeed), TX_OK);
    instance_ptr q1_again(tallix_fork(again.get()));
    instance_ptr q2(tallix_fork(again.get()));
    EXPECT_EQ(record_small(q1_again.get()), s1);
    EXPECT_EQ(record_small(q2.get()), s2);

    // A replica's own replicas draw streams of their own too.
    instance_ptr r1_child(tallix_fork(r1.get()));
    const std::string child = record_small(r1_child.get());
    EXPECT_NE(child, s1);
    EXPECT_NE(child, s2);
}

TEST(TopkRandom, ReplicasOfARandInstanceUseRand) {
    instance_ptr master = make_small_master();
    ASSERT_EQ(tallix_set_random_seed(master.get(), 5), TX_OK);
    ASSERT_EQ(tallix_use_process_random(master.get()), TX_OK);
    instance_ptr replica(tallix_fork(master.get()));
    instance_ptr plain = make_small_master();
    std::srand(8);
    const std::string expected = record_small(plain.get());
    std::srand(8);
    EXPECT_EQ(record_small(replica.get()), expected);
}

TEST(TopkRandom, NullInstance) {
    EXPECT_EQ(tallix_set_random_seed(nullptr, 1), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(tallix_use_process_random(nullptr), TX_ERR_NULL_HANDLE);
}

}  // namespace
