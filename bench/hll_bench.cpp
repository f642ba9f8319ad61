// Adding a key to an existing HyperLogLog cell, against what it must cost at
// least: a counter increment into an existing cell of the same cube and tags,
// plus one XXH3 hash of the key (the budget is 1.3 times that pair).
// The arguments are the number of cells taken in turn and the precision. The
// 4,096 keys spread over the cells: 4,096 to one cell, 256 to each of 16, 4
// to each of 1,024. So the sketch of one cell is dense (13 KiB at precision
// 14), and those of 16 and 1,024 cells stay compact (a few hundred bytes, or
// the record alone). bench/hll_compact_bench.cpp sets both forms side by side.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tallix/tallix.h"

namespace {

constexpr int kKeys = 4096;

struct instance_deleter {
    void operator()(tallix* t) const { tallix_free(t); }
};

// One comprehensive cube whose n_cells cells (tags service and code) each
// hold a counter and a sketch of the given precision.
struct hll_fixture {
    int n_cells;
    uint8_t precision;
    std::unique_ptr<tallix, instance_deleter> inst{tallix_new()};
    int cube = -1, hits = -1, users = -1;
    std::vector<std::string> services;
    std::vector<std::vector<tallix_tag>> cells;
    std::vector<std::string> keys;

    hll_fixture(int n, uint8_t p) : n_cells(n), precision(p) {
        cube = tallix_create_cube(inst.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
        hits = tallix_register_counter(inst.get(), "hits");
        users = tallix_register_hll(inst.get(), "users", precision);
        services.reserve(size_t(n_cells));
        for (int i = 0; i < n_cells; ++i) services.push_back("svc-" + std::to_string(i % 64));
        for (int i = 0; i < n_cells; ++i) {
            tallix_tag tags[2] = {};
            tags[0].key = "service";
            tags[0].type = TAG_CSTRING;
            tags[0].value_str = services[size_t(i)].c_str();
            tags[1].key = "code";
            tags[1].type = TAG_INTEGER;
            tags[1].value_longlong = 200 + i;
            cells.emplace_back(tags, tags + 2);
        }
        for (int i = 0; i < kKeys; ++i) keys.push_back("user-" + std::to_string(i * 2654435761u));
        for (int i = 0; i < n_cells; ++i) {
            const auto& c = cells[size_t(i)];
            tallix_counter_incrby(inst.get(), cube, hits, c.data(), c.size(), 1);
            tallix_hll_add(inst.get(), cube, users, c.data(), c.size(), keys[0].data(), keys[0].size());
        }
    }
};

hll_fixture& fixture(int n_cells, int precision) {
    static std::map<std::pair<int, int>, std::unique_ptr<hll_fixture>> fixtures;
    auto& f = fixtures[{n_cells, precision}];
    if (!f) f = std::make_unique<hll_fixture>(n_cells, uint8_t(precision));
    return *f;
}

void BM_hll_add_existing_cell(benchmark::State& state) {
    hll_fixture& f = fixture(int(state.range(0)), int(state.range(1)));
    const size_t n = size_t(f.n_cells);
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = f.cells[i % n];
        const std::string& k = f.keys[i % kKeys];
        benchmark::DoNotOptimize(tallix_hll_add(f.inst.get(), f.cube, f.users, c.data(), c.size(), k.data(), k.size()));
        ++i;
    }
}

void BM_counter_incrby_plus_xxh3(benchmark::State& state) {
    hll_fixture& f = fixture(int(state.range(0)), int(state.range(1)));
    const size_t n = size_t(f.n_cells);
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = f.cells[i % n];
        const std::string& k = f.keys[i % kKeys];
        benchmark::DoNotOptimize(tallix_counter_incrby(f.inst.get(), f.cube, f.hits, c.data(), c.size(), 1));
        benchmark::DoNotOptimize(XXH3_64bits_withSeed(k.data(), k.size(), 171));
        ++i;
    }
}
// Each size runs as a pair, the add right before its baseline, so that the
// two sides of a ratio are measured next to each other on a shared machine.
BENCHMARK(BM_hll_add_existing_cell)->Args({1, 14});
BENCHMARK(BM_counter_incrby_plus_xxh3)->Args({1, 14});
BENCHMARK(BM_hll_add_existing_cell)->Args({16, 14});
BENCHMARK(BM_counter_incrby_plus_xxh3)->Args({16, 14});
BENCHMARK(BM_hll_add_existing_cell)->Args({1024, 14});
BENCHMARK(BM_counter_incrby_plus_xxh3)->Args({1024, 14});
BENCHMARK(BM_hll_add_existing_cell)->Args({1024, 10});
BENCHMARK(BM_counter_incrby_plus_xxh3)->Args({1024, 10});

void BM_hll_estimate_p14(benchmark::State& state) {
    hll_fixture& f = fixture(16, 14);
    tallix_tag_list list = {f.cells[0].data(), f.cells[0].size()};
    for (auto _ : state) {
        double v = 0;
        benchmark::DoNotOptimize(tallix_hll_get(f.inst.get(), f.cube, f.users, &list, &v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_hll_estimate_p14);

}  // namespace
