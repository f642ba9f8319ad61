// Threads recording into top-K cubes of their own seeded replicas share
// nothing: each replica ends exactly as the same replica does when it
// records alone, whatever the threads' interleaving (with rand() the draws
// of the threads would interleave in no fixed order).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tallix/tallix.h"
#include "test_util.h"

namespace {

using test::instance_ptr;

constexpr int kThreads = 4;

// A master with a top-K cube of 8 cells ranked by its counter "hits", seeded.
instance_ptr make_master() {
    instance_ptr m(tallix_new());
    EXPECT_EQ(tallix_register_counter(m.get(), "hits"), 0);
    const tallix_tag shared = test::str_tag("cube", "top");
    EXPECT_EQ(tallix_create_cube(m.get(), &shared, 1, SAMPLING_MODE_TOPK, 8), 0);
    EXPECT_EQ(tallix_cube_set_primary_metric(m.get(), 0, 0), TX_OK);
    EXPECT_EQ(tallix_set_random_seed(m.get(), 2024), TX_OK);
    return m;
}

// Many keys of like weight, contending for the cube's 8 cells; worker w's
// own stream of keys. Periodic resets keep the bucket counts low, where
// nearly every contested bucket takes a draw.
std::string record(tallix* t, int w) {
    std::mt19937 pick(static_cast<unsigned>(w));
    for (int i = 0; i < 40000; ++i) {
        const tallix_tag tag = test::int_tag("key", pick() % 300);
        const int rc = tallix_counter_incrby(t, 0, 0, &tag, 1, 1 + pick() % 3);
        if (rc != TX_OK && rc != TX_ERR_FAILED) return "failed: " + std::to_string(rc);
        if (i % 10000 == 9999 && i != 39999) tallix_reset(t);
    }
    return test::snapshot(t);
}

TEST(TopkRandomThreads, SeededReplicasRecordAsTheyDoAlone) {
    instance_ptr master = make_master();
    std::vector<instance_ptr> replicas;
    for (int w = 0; w < kThreads; ++w) replicas.emplace_back(tallix_fork(master.get()));
    std::vector<std::string> concurrent(kThreads);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] { concurrent[size_t(w)] = record(replicas[size_t(w)].get(), w); });
    for (std::thread& th : threads) th.join();

    // The same replicas of a master seeded alike, one after another.
    instance_ptr again = make_master();
    for (int w = 0; w < kThreads; ++w) {
        instance_ptr alone(tallix_fork(again.get()));
        EXPECT_EQ(concurrent[size_t(w)], record(alone.get(), w)) << "replica " << w;
    }
}

// Forks only read their master, so threads may fork one at once: each
// replica still gets a stream of its own, the one of some n-th fork.
TEST(TopkRandomThreads, ThreadsForkingOneMasterAtOnceGetStreamsOfTheirOwn) {
    instance_ptr master = make_master();
    std::vector<std::string> concurrent(kThreads);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            instance_ptr replica(tallix_fork(master.get()));
            concurrent[size_t(w)] = record(replica.get(), 0);
        });
    for (std::thread& th : threads) th.join();

    instance_ptr again = make_master();
    std::vector<std::string> in_order;
    for (int w = 0; w < kThreads; ++w) {
        instance_ptr replica(tallix_fork(again.get()));
        in_order.push_back(record(replica.get(), 0));
    }
    std::sort(concurrent.begin(), concurrent.end());
    std::sort(in_order.begin(), in_order.end());
    EXPECT_EQ(concurrent, in_order);
    EXPECT_EQ(std::unique(in_order.begin(), in_order.end()), in_order.end()) << "two replicas drew alike";
}

}  // namespace
