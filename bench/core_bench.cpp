// The recording and reading paths of the library, fed the same tags in the
// same order as the baselines (baselines_bench.cpp): counter increment and set
// into existing cells, first recording of new cells, point queries, reset,
// top-K recording, the memory a counter cell costs, and thread scaling with
// one fork per thread.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "tallix/tallix.h"
#include "workload.h"

// ------------------------------------------------------ counting allocator
//
// Every operator new of the process goes through here; while counting is on,
// the usable size of each block is added on allocation and taken off on
// release, so the live total is what the heap holds for the objects made
// meanwhile. Off, it costs one relaxed load per call.

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live_bytes{0};

inline void* counted_alloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed))
        g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
inline void* counted_alloc_aligned(size_t n, std::align_val_t al) {
    const size_t a = static_cast<size_t>(al);
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed))
        g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
inline void counted_free(void* p) noexcept {
    if (!p) return;
    if (g_counting.load(std::memory_order_relaxed))
        g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, std::align_val_t a) { return counted_alloc_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return counted_alloc_aligned(n, a); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try { return counted_alloc_aligned(n, a); } catch (...) { return nullptr; }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try { return counted_alloc_aligned(n, a); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using bench::counter_cube;
using bench::ready;
using bench::workload;

const workload& workload_of(const benchmark::State& state) {
    return workload::get(static_cast<size_t>(state.range(0)));
}

// ------------------------------------------------------------- counters

void BM_counter_incrby(benchmark::State& state) {
    const workload& w = workload_of(state);
    counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
    if (!ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    int rc = TX_OK;
    for (auto _ : state) rc |= cc.incrby(w.tags(v.next()), workload::n_tags(), 1);
    if (rc != TX_OK) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_counter_incrby)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

void BM_counter_set(benchmark::State& state) {
    const workload& w = workload_of(state);
    counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
    if (!ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    int rc = TX_OK;
    int64_t value = 0;
    for (auto _ : state)
        rc |= tallix_counter_set(cc.inst.get(), cc.cube, cc.metric, w.tags(v.next()), workload::n_tags(), ++value);
    if (rc != TX_OK) state.SkipWithError("a set failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_counter_set)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

// Every iteration records a cell the cube has not seen: the key is copied,
// the cell created and its counter added. A fresh instance replaces the full
// one (untimed) when the 100,000 cells run out.
void BM_counter_new_cells(benchmark::State& state) {
    const workload& w = workload::get(bench::kLargeCells);
    auto cc = std::make_unique<counter_cube>(SAMPLING_MODE_COMPREHENSIVE, 0);
    if (!ready(state, *cc)) return;
    size_t next = 0;
    int rc = TX_OK;
    for (auto _ : state) {
        if (next == w.size()) {
            state.PauseTiming();
            cc.reset();
            cc = std::make_unique<counter_cube>(SAMPLING_MODE_COMPREHENSIVE, 0);
            next = 0;
            state.ResumeTiming();
        }
        rc |= cc->incrby(w.tags(next++), workload::n_tags(), 1);
    }
    if (rc != TX_OK) state.SkipWithError("a new cell was refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_counter_new_cells);

void BM_counter_get(benchmark::State& state) {
    const workload& w = workload_of(state);
    counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
    if (!ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    int rc = TX_OK;
    int64_t sum = 0;
    for (auto _ : state) {
        const tallix_tag_list list{const_cast<tallix_tag*>(w.tags(v.next())), workload::n_tags()};
        int64_t value = 0;
        rc |= tallix_counter_get(cc.inst.get(), cc.cube, cc.metric, &list, &value);
        sum += value;
    }
    benchmark::DoNotOptimize(sum);
    if (rc != TX_OK) state.SkipWithError("a query failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_counter_get)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

// One reset of an instance whose cube holds every cell of the workload; the
// cells are recorded again (untimed) before each reset. One item is one cell.
void BM_reset(benchmark::State& state) {
    const workload& w = workload_of(state);
    counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
    if (!ready(state, cc)) return;
    for (auto _ : state) {
        if (!cc.fill(w)) {
            state.SkipWithError("recording the cells failed");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        tallix_reset(cc.inst.get());
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.size()));
}
BENCHMARK(BM_reset)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells)->UseManualTime();

// ---------------------------------------------------------------- memory

// Heap bytes per comprehensive counter cell over 10^6 cells, less the bytes
// of the cell's compound key ("id" + 8 bytes + "name" + 8 bytes = 22).
// TALLIX_BENCH_QUICK (the smoke runs) takes 10^5 cells.
void BM_memory_per_counter_cell(benchmark::State& state) {
    const char* quick = std::getenv("TALLIX_BENCH_QUICK");
    const size_t kCells = quick != nullptr && quick[0] != '\0' && quick[0] != '0' ? 100'000 : 1'000'000;
    constexpr double kKeyBytes = 22;
    double per_cell = 0;
    for (auto _ : state) {
        counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
        if (!ready(state, cc)) return;
        g_live_bytes.store(0);
        g_counting.store(true);
        int rc = TX_OK;
        char name[9];
        for (size_t i = 0; i < kCells; ++i) {
            std::snprintf(name, sizeof name, "n%07zu", i);
            const tallix_tag tags[2] = {{bench::kIdTag, TAG_INTEGER, {.value_longlong = static_cast<long long>(i) * 7919}},
                                        {bench::kNameTag, TAG_CSTRING, {.value_str = name}}};
            rc |= cc.incrby(tags, 2, 1);
        }
        g_counting.store(false);
        if (rc != TX_OK) {
            state.SkipWithError("recording the cells failed");
            return;
        }
        per_cell = static_cast<double>(g_live_bytes.load()) / static_cast<double>(kCells);
    }
    state.counters["bytes_per_cell"] = per_cell;
    state.counters["key_bytes"] = kKeyBytes;
    state.counters["cells"] = static_cast<double>(kCells);
    state.counters["bytes_per_cell_beyond_key"] = per_cell - kKeyBytes;
}
BENCHMARK(BM_memory_per_counter_cell)->Iterations(1)->Unit(benchmark::kMillisecond);

// ----------------------------------------------------------------- top-K

// Top-K cube of K = 1,000 holding all 1,000 cells: every increment meets a
// living member (the sketch still updates its buckets and the member's count).
void BM_topk_incr_member(benchmark::State& state) {
    const workload& w = workload_of(state);
    counter_cube cc(SAMPLING_MODE_TOPK, w.size());
    if (!ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    int rc = TX_OK;
    for (auto _ : state) rc |= cc.incrby(w.tags(v.next()), workload::n_tags(), 1);
    if (rc != TX_OK) state.SkipWithError("a member was refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_topk_incr_member)->Arg(bench::kSmallCells);

// Top-K cube of K = 100 held by 100 heavy cells; the 100,000 workload cells
// come with weight 1 and are refused (TX_ERR_FAILED) after the sketch update.
void BM_topk_incr_nonmember(benchmark::State& state) {
    constexpr size_t kK = 100;
    const workload& w = workload::get(bench::kLargeCells);
    counter_cube cc(SAMPLING_MODE_TOPK, kK);
    if (!ready(state, cc)) return;
    for (size_t i = 0; i < kK; ++i) {
        // Negative ids: no workload cell has one.
        const tallix_tag hot[2] = {{bench::kIdTag, TAG_INTEGER, {.value_longlong = -1 - static_cast<long long>(i)}},
                                   {bench::kNameTag, TAG_CSTRING, {.value_str = "hot-cell"}}};
        if (cc.incrby(hot, 2, 1'000'000) != TX_OK) {
            state.SkipWithError("a heavy cell was refused");
            return;
        }
    }
    bench::visitor v(w);
    int64_t admitted = 0;
    for (auto _ : state) admitted += cc.incrby(w.tags(v.next()), workload::n_tags(), 1) == TX_OK;
    state.counters["admitted"] = static_cast<double>(admitted);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_topk_incr_nonmember);

// Top-K cube of K = 100 or 1,000 fed a Zipf 1.0 stream over 10^6 keys with
// weight 1 (bench::zipf_stream): members, keys that come in and evict one,
// and keys that are refused, as the stream brings them. The cube first takes
// 2^20 events of the stream (untimed) and the decay draws come from rand()
// seeded alike in every run, so each run measures the same settled cube;
// with `own_generator` (BM_topk_zipf_private) they come from the instance's
// generator (tallix_set_random_seed), which takes no lock.
// `recorded`: the share of events that landed in a cell (TX_OK).
void topk_zipf(benchmark::State& state, bool own_generator) {
    const size_t k = static_cast<size_t>(state.range(0));
    const bench::zipf_stream& z = bench::zipf_stream::get();
    counter_cube cc(SAMPLING_MODE_TOPK, k);
    if (!ready(state, cc)) return;
    if (own_generator && tallix_set_random_seed(cc.inst.get(), 20261221) != TX_OK) {
        state.SkipWithError("no generator of its own");
        return;
    }
    bench::zipf_stream::key_tags key;
    std::srand(20261221);
    size_t pos = 0;
    for (; pos < (size_t{1} << 20); ++pos) cc.incrby(key.of(z.visit(pos)), 2, 1);
    int64_t recorded = 0;
    for (auto _ : state) recorded += cc.incrby(key.of(z.visit(pos++)), 2, 1) == TX_OK;
    state.counters["recorded"] = static_cast<double>(recorded) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
void BM_topk_zipf(benchmark::State& state) { topk_zipf(state, false); }
void BM_topk_zipf_private(benchmark::State& state) { topk_zipf(state, true); }
BENCHMARK(BM_topk_zipf)->ArgName("K")->Arg(100)->Arg(1000);
BENCHMARK(BM_topk_zipf_private)->ArgName("K")->Arg(100)->Arg(1000);

}  // namespace
