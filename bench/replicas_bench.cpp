// Fork, calibration and merge of replicas. A merge is worth it when folding a
// replica's cell into the aggregate costs no more than recording that cell
// afresh with tallix_counter_incrby.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tallix/tallix.h"

namespace {

std::string numbered(const char* prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// The tag keeps the pointers k and v as given, so both strings must outlive every use of the tag.
// The value-initialisation zeroes the fields that a string tag leaves unset.
tallix_tag str_tag(const char* k, const char* v) {
    tallix_tag t{};
    t.key = k;
    t.type = TAG_CSTRING;
    t.value_str = v;
    return t;
}

// A master with `n_cube` comprehensive cubes, each using `n_metric` counters.
struct master_layout {
    tallix* t = tallix_new();
    std::vector<std::string> names;
    // The loop index m doubles as the counter id in the incrby calls, so this relies on a new
    // instance numbering its counters 0, 1, 2 in registration order.
    master_layout(int n_cube, int n_metric) {
        for (int m = 0; m < n_metric; ++m) tallix_register_counter(t, (numbered("m", m)).c_str());
        // Every name is in place before the next loop takes a c_str() pointer, so growth of the
        // vector cannot move a string that a tag points to.
        for (int c = 0; c < n_cube; ++c) names.push_back(numbered("cube-", c));
        for (int c = 0; c < n_cube; ++c) {
            tallix_tag shared = str_tag("cube", names[c].c_str());
            int id = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
            tallix_tag cell = str_tag("k", "v");
            for (int m = 0; m < n_metric; ++m) tallix_counter_incrby(t, id, m, &cell, 1, 1);
        }
    }
    ~master_layout() { tallix_free(t); }
};

// Times tallix_fork alone, as the free runs with the timer stopped. Items are cubes: 10 iterations
// at Arg(128) count as 1280 items, which makes the rates at 8 and 128 comparable.
void BM_Fork(benchmark::State& state) {
    master_layout m(static_cast<int>(state.range(0)), 8);
    for (auto _ : state) {
        tallix* f = tallix_fork(m.t);
        benchmark::DoNotOptimize(f);
        state.PauseTiming();
        tallix_free(f);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fork)->Arg(8)->Arg(128);

// The steady state: nothing changed since the last calibration.
void BM_CalibrateUnchanged(benchmark::State& state) {
    master_layout m(static_cast<int>(state.range(0)), 8);
    tallix* r = tallix_fork(m.t);
    // This untimed call takes up whatever the first calibration has to do, leaving the loop with
    // repeat calls only.
    tallix_calibrate(m.t, r);
    for (auto _ : state) benchmark::DoNotOptimize(tallix_calibrate(m.t, r));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    tallix_free(r);
}
BENCHMARK(BM_CalibrateUnchanged)->Arg(8)->Arg(128);

// A fork whose every cube must be replaced (each master slot was emptied once).
void BM_CalibrateReplacingEveryCube(benchmark::State& state) {
    const int n_cube = static_cast<int>(state.range(0));
    master_layout m(n_cube, 8);
    // The index c is used as a cube id, relying on the constructor's cubes being numbered from 0.
    // Each cube is created again under its old name, but no cell is recorded into it.
    for (int c = 0; c < n_cube; ++c) {
        tallix_destroy_cube(m.t, c);
        tallix_tag shared = str_tag("cube", m.names[c].c_str());
        tallix_create_cube(m.t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a new fork, because one that has been calibrated would show the
        // unchanged case on the next call. Making and freeing it stay outside the timing.
        tallix* r = tallix_fork(m.t);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tallix_calibrate(m.t, r));
        state.PauseTiming();
        tallix_free(r);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n_cube);
}
BENCHMARK(BM_CalibrateReplacingEveryCube)->Arg(8)->Arg(128);

// One cube of `n_cell` cells and `n_counter` counters, in a source replica and
// in the aggregate (which already holds every cell, as it does after the first period).
struct merge_setup {
    tallix* src = tallix_new();
    tallix* dest = nullptr;
    int cube = -1;
    std::vector<long long> endpoints;
    // Fills src, then forks and merges it once before any timing, so that the timed merges meet
    // cells already present in dest.
    merge_setup(int n_cell, int n_counter, sampling_mode mode) {
        for (int m = 0; m < n_counter; ++m) tallix_register_counter(src, (numbered("m", m)).c_str());
        tallix_tag shared = str_tag("cube", "c");
        // In top-K mode the capacity equals the number of cells, so 64 cells get a K of 64; the
        // other mode passes 0.
        cube = tallix_create_cube(src, &shared, 1, mode, mode == SAMPLING_MODE_TOPK ? n_cell : 0);
        for (int i = 0; i < n_cell; ++i) {
            tallix_tag cell[2] = {str_tag("path", "/api/v1/items"), {}};
            cell[1].key = "endpoint";
            cell[1].type = TAG_INTEGER;
            // The integer alone tells the cells apart, since the path is the same for all of them.
            cell[1].value_longlong = i;
            // Weights cycle through 1 to 7: i = 6 gives 7 and i = 7 gives 1 again. The rerecording
            // benchmarks repeat this formula and must stay in step with it.
            for (int m = 0; m < n_counter; ++m) tallix_counter_incrby(src, cube, m, cell, 2, 1 + i % 7);
        }
        dest = tallix_fork(src);
        tallix_merge(dest, src);
    }
    ~merge_setup() {
        tallix_free(src);
        tallix_free(dest);
    }
};

// The source is neither reset nor refilled between iterations, so each merge folds in the same
// cells.
void BM_MergePerCell(benchmark::State& state) {
    const int n_cell = static_cast<int>(state.range(0));
    merge_setup s(n_cell, static_cast<int>(state.range(1)), SAMPLING_MODE_COMPREHENSIVE);
    for (auto _ : state) benchmark::DoNotOptimize(tallix_merge(s.dest, s.src));
    // An item is a cell whatever the number of counters, so with {16384, 4} one item covers four
    // counters.
    state.SetItemsProcessed(state.iterations() * n_cell);
}
BENCHMARK(BM_MergePerCell)->Args({1024, 1})->Args({16384, 1})->Args({16384, 4});

// The same cells recorded afresh into the aggregate, one incrby per counter.
void BM_RerecordPerCell(benchmark::State& state) {
    const int n_cell = static_cast<int>(state.range(0));
    const int n_counter = static_cast<int>(state.range(1));
    merge_setup s(n_cell, n_counter, SAMPLING_MODE_COMPREHENSIVE);
    for (auto _ : state) {
        for (int i = 0; i < n_cell; ++i) {
            // Building the tags is part of the timed cost here, as it is for a caller who records
            // a cell.
            tallix_tag cell[2] = {str_tag("path", "/api/v1/items"), {}};
            cell[1].key = "endpoint";
            cell[1].type = TAG_INTEGER;
            cell[1].value_longlong = i;
            for (int m = 0; m < n_counter; ++m)
                benchmark::DoNotOptimize(tallix_counter_incrby(s.dest, s.cube, m, cell, 2, 1 + i % 7));
        }
    }
    // Counted per cell like BM_MergePerCell, so the two rates compare directly: {16384, 4} makes
    // 65536 calls but counts 16384 items per iteration.
    state.SetItemsProcessed(state.iterations() * n_cell);
}
BENCHMARK(BM_RerecordPerCell)->Args({1024, 1})->Args({16384, 1})->Args({16384, 4});

void BM_MergeTopkPerCell(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    merge_setup s(k, 2, SAMPLING_MODE_TOPK);
    for (auto _ : state) benchmark::DoNotOptimize(tallix_merge(s.dest, s.src));
    state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_MergeTopkPerCell)->Arg(64)->Arg(1024);

// The same top-K cells recorded afresh: the primary counter and one other.
void BM_RerecordTopkPerCell(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    merge_setup s(k, 2, SAMPLING_MODE_TOPK);
    for (auto _ : state) {
        for (int i = 0; i < k; ++i) {
            tallix_tag cell[2] = {str_tag("path", "/api/v1/items"), {}};
            cell[1].key = "endpoint";
            cell[1].type = TAG_INTEGER;
            cell[1].value_longlong = i;
            // The bound must match the counter count of 2 given to merge_setup above.
            for (int m = 0; m < 2; ++m)
                benchmark::DoNotOptimize(tallix_counter_incrby(s.dest, s.cube, m, cell, 2, 1 + i % 7));
        }
    }
    state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_RerecordTopkPerCell)->Arg(64)->Arg(1024);

}  // namespace
