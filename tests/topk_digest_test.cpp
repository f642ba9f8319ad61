// Top-K cell maps replay recorded runs exactly: seeded workloads (skewed
// keys of two tags, weights 0, 1, small, huge and negative, resets, copies,
// merges) are fed to cell maps whose decay draws come from rand() seeded
// once per run, or from a generator of their own, and everything the run
// shows is folded into one digest: every cell id and eviction answered, and
// at checkpoints every bucket, the member heap slot by slot (key, count,
// cell id, dying entries), the cell table, the id counters, and where the
// generator stands (its next draws, so a draw taken more or less shows).
// The expected digests were taken from the code as it stood before the
// recording path was reworked for speed; a change that moves any of these
// (a bucket, a tie among equal counts, one draw) fails here.
// The workloads are drawn with libstdc++'s distributions and glibc's pow, as
// built here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "tags/cell_manager.h"
#include "tags/heavy_keeper.h"
#include "utils/glibc_rand.h"

namespace {

using test::digest;

void fold_state(digest& d, const tx::cell_manager& cm) {
    const tx::heavy_keeper& hk = *cm.topk_tag_id_map;
    const size_t n = size_t(hk.params.array_num) * size_t(hk.params.max_bucket_num);
    for (size_t i = 0; i < n; ++i) {
        d.num(hk.sketch[i].finger_print);
        d.num(hk.sketch[i].count);
    }
    const tx::sorted_set& set = *hk.top_K_heap;
    d.num(set.heap.cur_size);
    d.num(set.n_living_entry);
    for (int i = 0; i < set.heap.cur_size; ++i) {
        const auto* e = static_cast<const tx::heap_entry*>(set.heap.nodes[size_t(i)]);
        d.bytes(e->value.key.bytes(), e->value.key.len());
        d.num(e->key);
        d.num(e->value.cell_id);
    }
    d.num(cm.next_cell_id);
    d.num(cm.max_cell_id);
    for (int32_t i = 0; i <= cm.max_cell_id && i < cm.id_tag_array_len; ++i) {
        const tx::key_ref r = cm.id_tag_array[i];
        if (r) d.bytes(r.bytes(), r.len());
        d.num(r ? 1 : 0);
    }
}

struct workload {
    uint64_t seed;
    int K;
    size_t keys;
    int steps;
    bool own_generator;  // draws from a glibc_rand of the run's own, else rand()
    uint64_t expected;
};

uint64_t run(const workload& w) {
    std::mt19937_64 gen(w.seed);
    auto below = [&](uint64_t n) { return gen() % n; };
    // Keys of two tags, as recordings build them: an integer and a string.
    std::vector<tx::stored_key> keys;
    {
        tx::compound_key_buffer buf;
        for (size_t i = 0; i < w.keys; ++i) {
            std::string name = "n";
            name += std::to_string(i * 7919 % 100003);
            tallix_tag t[2]{};
            t[0].key = "id";
            t[0].type = TAG_INTEGER;
            t[0].value_longlong = static_cast<long long>(i) * 1000003;
            t[1].key = "name";
            t[1].type = TAG_CSTRING;
            t[1].value_str = name.c_str();
            keys.push_back(tx::stored_key::make(buf.build(t, 2)));
        }
    }
    tx::glibc_rand own(uint32_t(w.seed) * 2654435761u);
    tx::glibc_rand* own_ptr = &own;
    auto make = [&] {
        auto cm = tx::cell_manager_new(SAMPLING_MODE_TOPK, w.K);
        if (w.own_generator) tx::cell_manager_set_random_source_topk(*cm, &own_ptr);
        return cm;
    };
    std::srand(unsigned(w.seed));
    std::unique_ptr<tx::cell_manager> maps[2] = {make(), make()};
    digest d;
    // Heavy-tailed key choice: key floor(n^u) - 1 for u uniform in [0, 1).
    auto pick = [&] {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
        const size_t k = size_t(std::pow(double(w.keys), u)) - 1;
        return k < w.keys ? k : w.keys - 1;
    };
    static const int64_t odd[] = {-3, 250, 1000, 100000, 4294967295, int64_t{1} << 32, INT64_MAX};
    for (int step = 0; step < w.steps; ++step) {
        const uint64_t r = below(10000);
        const size_t m = r % 7 == 0 ? 1 : 0;  // map 1 takes a seventh of the recordings
        if (r < 9970) {
            const uint64_t c = below(100);
            const int64_t weight = c < 70 ? 1 : c < 80 ? 0 : c < 95 ? 2 + int64_t(below(39)) : odd[below(7)];
            int evicted = -2;
            d.num(tx::cell_manager_add_cell_topk(*maps[m], keys[pick()].view(), weight, &evicted));
            d.num(evicted);
        } else if (r < 9985) {
            std::vector<int> popped, old_ids, added;
            d.num(tx::cell_manager_merge_topk(*maps[0], *maps[1], popped, old_ids, added));
            for (int id : popped) d.num(id);
            for (size_t i = 0; i < old_ids.size(); ++i) d.num(int64_t(old_ids[i]) * 65536 + added[i]);
            fold_state(d, *maps[0]);
        } else if (r < 9990) {
            maps[1] = tx::cell_manager_copy(*maps[0]);
            if (w.own_generator) tx::cell_manager_set_random_source_topk(*maps[1], &own_ptr);
        } else {
            tx::cell_manager_reset(*maps[m]);
        }
        if (step % 4096 == 4095) {
            fold_state(d, *maps[0]);
            fold_state(d, *maps[1]);
        }
    }
    fold_state(d, *maps[0]);
    fold_state(d, *maps[1]);
    for (int i = 0; i < 2; ++i) d.num(w.own_generator ? own.next() : std::rand());
    return d.h;
}

TEST(TopkDigest, RunsReplayAsRecorded) {
    const workload table[] = {
        {1, 1, 12, 4000, false, 8770607785797196766ull},
        {2, 3, 40, 8000, false, 5775332409244742857ull},
        {3, 10, 300, 20000, false, 9378843269950939340ull},
        {4, 100, 20000, 60000, false, 7361627333897728472ull},
        {5, 100, 2000, 60000, true, 17029449669947401832ull},
        {6, 1000, 100000, 60000, false, 13082832163534845626ull},
        {7, 1000, 5000, 40000, true, 2436307982550144373ull},
        {8, 250, 30000, 40000, false, 12138377470785340439ull},
    };
    for (const workload& w : table)
        EXPECT_EQ(run(w), w.expected) << "seed " << w.seed << " K " << w.K;
}

}  // namespace
