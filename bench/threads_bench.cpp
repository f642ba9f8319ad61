// Thread scaling: T threads, each recording into its own fork of one master.
// Every fork holds the 1,000 workload cells before the clock starts; the
// throughput is that of all threads together over real time.
//
// A top-K update draws a decay decision from the C library's rand (the one
// process-wide state the library touches, behind one lock) whenever a row's
// bucket is held by another key at no more than 250 times the update's weight.
// How often that happens depends on how far the period has run, so the top-K
// workloads are kept stationary, in two regimes:
//   topk_period  each fork is reset every kPeriodVisits visits per cell: the
//                bucket counts stay low and the draws are frequent;
//   topk_steady  each fork first records every cell kWarmVisits times, past
//                the range where a draw is taken, and is never reset.
// The _private workloads are the same with a seeded master
// (tallix_set_random_seed): each fork draws from a generator of its own,
// with no lock and nothing shared between the threads.
// BM_threads_rand calls rand alone, the cost those draws meet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tallix/tallix.h"
#include "workload.h"

namespace {

using bench::counter_cube;
using bench::instance_ptr;
using bench::workload;

constexpr size_t kPeriodVisits = 64;
constexpr size_t kWarmVisits = 512;

// The seed of the masters whose forks draw from generators of their own.
constexpr unsigned kPrivateSeed = 20240611;

enum class draws { process, private_generator };

instance_ptr make_master(sampling_mode mode, draws d = draws::process) {
    counter_cube cc(mode, mode == SAMPLING_MODE_TOPK ? bench::kSmallCells : 0);
    if (!cc.ok()) return nullptr;
    if (d == draws::private_generator && tallix_set_random_seed(cc.inst.get(), kPrivateSeed) != TX_OK) return nullptr;
    return std::move(cc.inst);
}

std::mutex g_fork_mutex;

enum class regime { plain, period, steady };

void threads_bench(benchmark::State& state, const tallix* master, regime r) {
    const workload& w = workload::get(bench::kSmallCells);
    instance_ptr fork;
    if (master) {
        std::lock_guard<std::mutex> lock(g_fork_mutex);  // a master is read by one fork at a time
        fork.reset(tallix_fork(master));
    }
    counter_cube cc(std::move(fork));
    bool filled = cc.ok() && cc.fill(w);
    for (size_t i = 1; filled && r == regime::steady && i < kWarmVisits; ++i) filled = cc.fill(w);
    if (!bench::ready(state, cc, filled)) return;
    bench::visitor v(w);
    for (int i = 0; i < state.thread_index() * 97; ++i) v.next();  // threads start apart
    const size_t period = r == regime::period ? kPeriodVisits * w.size() : 0;
    size_t in_period = 0;
    int rc = TX_OK;
    for (auto _ : state) {
        rc |= cc.incrby(w.tags(v.next()), workload::n_tags(), 1);
        if (period != 0 && ++in_period == period) {
            in_period = 0;
            tallix_reset(cc.inst.get());
        }
    }
    if (rc != TX_OK) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_threads_counter(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_COMPREHENSIVE);
    threads_bench(state, master.get(), regime::plain);
}

void BM_threads_topk_period(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_TOPK);
    threads_bench(state, master.get(), regime::period);
}

void BM_threads_topk_steady(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_TOPK);
    threads_bench(state, master.get(), regime::steady);
}

void BM_threads_topk_period_private(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_TOPK, draws::private_generator);
    threads_bench(state, master.get(), regime::period);
}

void BM_threads_topk_steady_private(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_TOPK, draws::private_generator);
    threads_bench(state, master.get(), regime::steady);
}

void BM_threads_rand(benchmark::State& state) {
    int acc = 0;
    for (auto _ : state) acc ^= std::rand();
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}

// T = 1, 2, 4, 8 as far as the machine has cores.
void thread_counts(benchmark::internal::Benchmark* b) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t : {1u, 2u, 4u, 8u})
        if (t <= cores) b->Threads(static_cast<int>(t));
    b->UseRealTime();
}
BENCHMARK(BM_threads_counter)->Apply(thread_counts);
BENCHMARK(BM_threads_topk_period)->Apply(thread_counts);
BENCHMARK(BM_threads_topk_steady)->Apply(thread_counts);
BENCHMARK(BM_threads_topk_period_private)->Apply(thread_counts);
BENCHMARK(BM_threads_topk_steady_private)->Apply(thread_counts);
BENCHMARK(BM_threads_rand)->Apply(thread_counts);

}  // namespace
