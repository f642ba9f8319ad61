// HyperLogLog cells in their compact form against the dense form every cell
// had before it (the library's internal switch makes new sketches dense, so
// both run in one process, side by side):
// - memory per cell (glibc's mallinfo2, 1,000 cells of one cube) at
//   precisions 10, 14 and 18 holding 1 to 10,000 distinct values, with the
//   cost of the cell and its key (a counter cell of the same cube) apart;
// - tallix_hll_add into existing cells, 16 and 1,024 of them, holding 100 or
//   1,000 values (compact) or 5,000 (dense by then), each form beside the other,
//   and beside the floor: a counter increment of the same cell plus the hash
//   and the update of a plain register array;
// - the blob and the estimate of a cell, and merges of a replica.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tallix/tallix.h"

// The library's internal switch (not part of its API): new HyperLogLog
// sketches start dense while it is on.
namespace tx {
void hll_set_start_dense(bool on) noexcept;
}

namespace {

struct instance_deleter {
    void operator()(tallix* t) const { tallix_free(t); }
};
using instance_ptr = std::unique_ptr<tallix, instance_deleter>;

// Sets the form of the sketches made in its scope.
struct form_scope {
    explicit form_scope(bool dense) { tx::hll_set_start_dense(dense); }
    ~form_scope() { tx::hll_set_start_dense(false); }
};

std::vector<std::string> key_pool(int n) {
    std::vector<std::string> keys;
    keys.reserve(size_t(n));
    for (int i = 0; i < n; ++i) keys.push_back("user-" + std::to_string(uint64_t(i) * 2654435761u));
    return keys;
}

// Tags (service, code) of cell i.
struct cell_tags {
    std::vector<std::string> services;
    std::vector<std::vector<tallix_tag>> cells;
    explicit cell_tags(int n) {
        services.reserve(size_t(n));
        for (int i = 0; i < n; ++i) services.push_back("svc-" + std::to_string(i % 64));
        for (int i = 0; i < n; ++i) {
            tallix_tag tags[2] = {};
            tags[0].key = "service";
            tags[0].type = TAG_CSTRING;
            tags[0].value_str = services[size_t(i)].c_str();
            tags[1].key = "code";
            tags[1].type = TAG_INTEGER;
            tags[1].value_longlong = 200 + i;
            cells.emplace_back(tags, tags + 2);
        }
    }
};

// ---------------------------------------------------------------- memory

// Bytes in use from the heap and in blocks of their own (glibc serves large
// requests, such as the dense words at precision 18, with mmap).
size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

constexpr int kMemoryCells = 1000;

// Heap bytes per cell of a cube of kMemoryCells cells, each holding one
// counter (hll_precision 0) or one sketch with `distinct` values.
double bytes_per_cell(int hll_precision, int distinct, bool dense, const std::vector<std::string>& keys,
                      const cell_tags& tags) {
    form_scope form(dense);
    const size_t before = heap_in_use();
    instance_ptr t(tallix_new());
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int metric = hll_precision == 0 ? tallix_register_counter(t.get(), "hits")
                                          : tallix_register_hll(t.get(), "users", uint8_t(hll_precision));
    const size_t layout = heap_in_use();
    for (int c = 0; c < kMemoryCells; ++c) {
        const auto& cell = tags.cells[size_t(c)];
        if (hll_precision == 0) {
            tallix_counter_incrby(t.get(), cube, metric, cell.data(), cell.size(), 1);
            continue;
        }
        for (int i = 0; i < distinct; ++i)
            tallix_hll_add(t.get(), cube, metric, cell.data(), cell.size(), keys[size_t(i)].data(), keys[size_t(i)].size());
    }
    const size_t after = heap_in_use();
    benchmark::DoNotOptimize(before);
    return double(after - layout) / kMemoryCells;
}

// One run per precision and count of distinct values: the figures are counters.
void BM_hll_memory_per_cell(benchmark::State& state) {
    const int p = int(state.range(0));
    const int distinct = int(state.range(1));
    static const std::vector<std::string> keys = key_pool(10000);
    static const cell_tags tags(kMemoryCells);
    double counter = 0, compact = 0, dense = 0;
    for (auto _ : state) {
        counter = bytes_per_cell(0, 1, false, keys, tags);
        // Once before it counts: glibc raises its threshold for serving
        // requests with mmap after the first such block is freed, and the
        // figures are those of the steady state.
        bytes_per_cell(p, distinct, true, keys, tags);
        compact = bytes_per_cell(p, distinct, false, keys, tags);
        dense = bytes_per_cell(p, distinct, true, keys, tags);
    }
    state.counters["counter_cell_B"] = counter;
    state.counters["compact_B"] = compact;
    state.counters["dense_B"] = dense;
    // The sketch alone: what a cell costs beyond a counter cell with its key.
    state.counters["compact_beyond_key_B"] = compact - counter;
    state.counters["dense_beyond_key_B"] = dense - counter;
    state.counters["compact_per_dense"] = compact / dense;
}
BENCHMARK(BM_hll_memory_per_cell)
    ->ArgsProduct({{10, 14, 18}, {1, 10, 100, 1000, 10000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- adds

constexpr int kKeys = 5000;

// A cube of n cells, each holding a counter and a sketch of precision p with
// the first `distinct` keys of the pool, made in the given form.
struct add_fixture {
    int n_cells;
    int distinct;
    instance_ptr inst{tallix_new()};
    int cube = -1, hits = -1, users = -1;
    cell_tags tags;
    std::vector<std::string> keys = key_pool(kKeys);
    // The floor's plain register arrays, one per cell, dense and packed.
    unsigned p;
    std::vector<std::vector<uint32_t>> raw;

    add_fixture(int n, int precision, int d, bool dense) : n_cells(n), distinct(d), tags(n), p(unsigned(precision)) {
        form_scope form(dense);
        cube = tallix_create_cube(inst.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
        hits = tallix_register_counter(inst.get(), "hits");
        users = tallix_register_hll(inst.get(), "users", uint8_t(precision));
        for (int c = 0; c < n_cells; ++c) {
            const auto& cell = tags.cells[size_t(c)];
            tallix_counter_incrby(inst.get(), cube, hits, cell.data(), cell.size(), 1);
            for (int i = 0; i < distinct; ++i)
                tallix_hll_add(inst.get(), cube, users, cell.data(), cell.size(), keys[size_t(i)].data(),
                               keys[size_t(i)].size());
        }
        raw.assign(size_t(n_cells), std::vector<uint32_t>(((size_t{1} << p) + 4) / 5, 0));
    }
};

add_fixture& fixture(int n_cells, int p, int distinct, bool dense) {
    static std::map<std::tuple<int, int, int, bool>, std::unique_ptr<add_fixture>> fixtures;
    auto& f = fixtures[{n_cells, p, distinct, dense}];
    if (!f) f = std::make_unique<add_fixture>(n_cells, p, distinct, dense);
    return *f;
}

// Keys taken in an order that visits every (cell, key) pair: every add finds
// its register set already, as in a service whose visitors come back.
inline size_t key_at(size_t i, size_t n_cells, size_t distinct) { return (i + i / n_cells) % distinct; }

void hll_add(benchmark::State& state, bool dense) {
    add_fixture& f = fixture(int(state.range(0)), int(state.range(1)), int(state.range(2)), dense);
    const size_t n = size_t(f.n_cells), d = size_t(f.distinct);
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = f.tags.cells[i % n];
        const std::string& k = f.keys[key_at(i, n, d)];
        benchmark::DoNotOptimize(tallix_hll_add(f.inst.get(), f.cube, f.users, c.data(), c.size(), k.data(), k.size()));
        ++i;
    }
}
void BM_hll_add_compact(benchmark::State& state) { hll_add(state, false); }
void BM_hll_add_dense(benchmark::State& state) { hll_add(state, true); }

// The floor of an add: the counter increment of the same cell (tags to key,
// lookup, update), then the key's hash and the update of a plain packed
// register array of the cell's precision.
void BM_counter_incrby_plus_register_update(benchmark::State& state) {
    add_fixture& f = fixture(int(state.range(0)), int(state.range(1)), int(state.range(2)), false);
    const size_t n = size_t(f.n_cells), d = size_t(f.distinct);
    const unsigned p = f.p;
    size_t i = 0;
    for (auto _ : state) {
        const size_t cell = i % n;
        const auto& c = f.tags.cells[cell];
        const std::string& k = f.keys[key_at(i, n, d)];
        benchmark::DoNotOptimize(tallix_counter_incrby(f.inst.get(), f.cube, f.hits, c.data(), c.size(), 1));
        const uint64_t hash = XXH3_64bits_withSeed(k.data(), k.size(), 171);
        const uint32_t idx = uint32_t(hash >> (64 - p));
        const uint32_t rank = uint32_t(__builtin_clzll((hash << p) | (uint64_t{1} << (p - 1)))) + 1;
        uint32_t& word = f.raw[cell][idx / 5];
        const unsigned shift = 6 * (idx % 5);
        if (rank > ((word >> shift) & 63)) word = (word & ~(63u << shift)) | (rank << shift);
        benchmark::DoNotOptimize(word);
        ++i;
    }
}

// Each size as a group run one after the other, so that the ratios compare
// neighbours on a shared machine: compact, dense, floor.
#define HLL_ADD_GROUP(cells, p, distinct)                                  \
    BENCHMARK(BM_hll_add_compact)->Args({cells, p, distinct});            \
    BENCHMARK(BM_hll_add_dense)->Args({cells, p, distinct});              \
    BENCHMARK(BM_counter_incrby_plus_register_update)->Args({cells, p, distinct})
HLL_ADD_GROUP(16, 14, 100);
HLL_ADD_GROUP(1024, 14, 100);
HLL_ADD_GROUP(16, 14, 1000);
HLL_ADD_GROUP(1024, 14, 1000);
HLL_ADD_GROUP(16, 14, 5000);
HLL_ADD_GROUP(1024, 14, 5000);
HLL_ADD_GROUP(16, 10, 100);
HLL_ADD_GROUP(1024, 10, 100);
HLL_ADD_GROUP(1024, 18, 100);

// ---------------------------------------------------------------- blobs, estimates, merges

void blob(benchmark::State& state, bool dense) {
    add_fixture& f = fixture(64, int(state.range(0)), int(state.range(1)), dense);
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = f.tags.cells[i % 64];
        tallix_tag_list list = {const_cast<tallix_tag*>(c.data()), c.size()};
        char* text = nullptr;
        size_t size = 0;
        tallix_get_serialized_blob(f.inst.get(), f.cube, f.users, &list, &text, &size);
        benchmark::DoNotOptimize(text);
        std::free(text);
        ++i;
    }
}
void BM_hll_blob_compact(benchmark::State& state) { blob(state, false); }
void BM_hll_blob_dense(benchmark::State& state) { blob(state, true); }
BENCHMARK(BM_hll_blob_compact)->Args({14, 100});
BENCHMARK(BM_hll_blob_dense)->Args({14, 100});
BENCHMARK(BM_hll_blob_compact)->Args({14, 5000});
BENCHMARK(BM_hll_blob_dense)->Args({14, 5000});

void estimate(benchmark::State& state, bool dense) {
    add_fixture& f = fixture(64, int(state.range(0)), int(state.range(1)), dense);
    size_t i = 0;
    for (auto _ : state) {
        const auto& c = f.tags.cells[i % 64];
        tallix_tag_list list = {const_cast<tallix_tag*>(c.data()), c.size()};
        double v = 0;
        benchmark::DoNotOptimize(tallix_hll_get(f.inst.get(), f.cube, f.users, &list, &v));
        benchmark::DoNotOptimize(v);
        ++i;
    }
}
void BM_hll_estimate_compact(benchmark::State& state) { estimate(state, false); }
void BM_hll_estimate_dense(benchmark::State& state) { estimate(state, true); }
BENCHMARK(BM_hll_estimate_compact)->Args({14, 100});
BENCHMARK(BM_hll_estimate_dense)->Args({14, 100});

// A replica of 1,024 cells holding 100 values each merged into an aggregate
// that holds the same cells already (range 0 = 1), or into a fresh one
// (0), whose cells become copies.
void merge(benchmark::State& state, bool dense) {
    add_fixture& f = fixture(1024, 14, 100, dense);
    form_scope form(dense);
    const bool existing = state.range(0) != 0;
    instance_ptr agg(tallix_fork(f.inst.get()));
    if (existing) tallix_merge(agg.get(), f.inst.get());
    for (auto _ : state) {
        if (!existing) {
            state.PauseTiming();
            agg.reset(tallix_fork(f.inst.get()));
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(tallix_merge(agg.get(), f.inst.get()));
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
void BM_hll_merge_compact(benchmark::State& state) { merge(state, false); }
void BM_hll_merge_dense(benchmark::State& state) { merge(state, true); }
BENCHMARK(BM_hll_merge_compact)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hll_merge_dense)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hll_merge_compact)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hll_merge_dense)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
