// Top-K cubes replay recorded runs exactly through the public calls: seeded
// workloads of increments and sets of the primary counter and of another
// counter, resets, and replicas merged back, drawing from rand() seeded once
// per run or from the instance's own generator. Every return code, the
// snapshot of everything the queries show, the export text and where the
// generator stands afterwards are folded into one digest, taken from the code
// as it stood before the recording path was reworked for speed.
// The workloads are drawn with libstdc++'s distributions and glibc's pow, as
// built here.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "test_util.h"

namespace {

using test::digest;

struct workload {
    uint64_t seed;
    size_t keys;
    int steps;
    bool seeded;  // the instance's own generator (tallix_set_random_seed), else rand()
    uint64_t expected;
};

constexpr int kHits = 0, kBytes = 1;
const size_t kCubeK[] = {3, 64, 1000};

void fold_instance(digest& d, const tallix* t) {
    d.text(test::snapshot(t));
    tallix_json_exporter* ex = tallix_json_exporter_new();
    tallix_json_exporter_set_name(ex, "digest");
    const test::c_text json(tallix_json_exporter_export(ex, t, timeval{1700000000, 250000}));
    if (json) d.text(json.get());
    tallix_json_exporter_free(ex);
}

uint64_t run(const workload& w) {
    std::mt19937_64 gen(w.seed);
    auto below = [&](uint64_t n) { return gen() % n; };
    test::instance_ptr t = test::make_instance();
    EXPECT_EQ(tallix_register_counter(t.get(), "hits"), kHits);
    EXPECT_EQ(tallix_register_counter(t.get(), "bytes"), kBytes);
    std::vector<int> cubes;
    for (size_t k : kCubeK) {
        const std::string name = test::numbered("k", static_cast<long long>(k));
        const tallix_tag shared = test::str_tag("cube", name.c_str());
        cubes.push_back(tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, k));
        EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), cubes.back(), kHits), TX_OK);
    }
    if (w.seeded) {
        EXPECT_EQ(tallix_set_random_seed(t.get(), unsigned(w.seed) * 40503u), TX_OK);
    }
    std::srand(unsigned(w.seed));
    std::vector<std::string> names;
    for (size_t i = 0; i < w.keys; ++i) names.push_back(test::numbered("n", static_cast<long long>(i * 7919 % 100003)));
    auto pick = [&] {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
        const size_t k = size_t(std::pow(double(w.keys), u)) - 1;
        return k < w.keys ? k : w.keys - 1;
    };
    digest d;
    static const int64_t odd[] = {-3, 250, 100000, 4294967295, int64_t{1} << 32, INT64_MAX};
    tallix* into = t.get();
    test::instance_ptr replica;
    for (int step = 0; step < w.steps; ++step) {
        const size_t k = pick();
        const tallix_tag tags[2] = {test::int_tag("id", static_cast<long long>(k) * 1000003),
                                    test::str_tag("name", names[k].c_str())};
        const int cube = cubes[below(cubes.size())];
        const uint64_t r = below(1000);
        if (r < 800) {
            const uint64_t c = below(100);
            const int64_t v = c < 75 ? 1 : c < 80 ? 0 : c < 97 ? 2 + int64_t(below(30)) : odd[below(6)];
            d.num(tallix_counter_incrby(into, cube, kHits, tags, 2, v));
        } else if (r < 900) {
            d.num(tallix_counter_incrby(into, cube, kBytes, tags, 2, 100 + int64_t(k)));
        } else if (r < 990) {
            int64_t old = 0;
            const tallix_tag_list list{const_cast<tallix_tag*>(tags), 2};
            d.num(tallix_counter_get(into, cube, kHits, &list, &old));
            // In 64 unsigned bits: the counter may sit at either end of its range.
            const int64_t v = int64_t(below(10) == 0 ? uint64_t(old) - 1 : uint64_t(old) + below(20));
            d.num(tallix_counter_set(into, cube, below(4) == 0 ? kBytes : kHits, tags, 2, v));
        } else if (r < 996) {
            // Replicas record for a while and are merged back.
            if (replica) {
                d.num(tallix_merge(t.get(), replica.get()));
                replica.reset();
                into = t.get();
            } else {
                replica.reset(tallix_fork(t.get()));
                into = replica.get();
            }
        } else {
            tallix_reset(into);
            d.num(-1);
        }
        if (step % 5000 == 4999) fold_instance(d, t.get());
    }
    fold_instance(d, t.get());
    if (replica) fold_instance(d, replica.get());
    if (!w.seeded) {
        d.num(std::rand());
        d.num(std::rand());
    }
    return d.h;
}

TEST(TopkApiDigest, RunsReplayAsRecorded) {
    const workload table[] = {
        {11, 50, 20000, false, 8130257943722598363ull},
        {12, 5000, 40000, false, 4868322206446436363ull},
        {13, 5000, 40000, true, 7883829511828930788ull},
        {14, 200000, 40000, false, 9843549426809839158ull},
    };
    for (const workload& w : table) EXPECT_EQ(run(w), w.expected) << "seed " << w.seed;
}

}  // namespace
