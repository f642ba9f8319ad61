// Thread scaling: T threads, each recording into its own fork of one master.
// Every fork holds the 1,000 workload cells before the clock starts; the
// throughput is that of all threads together over real time. The top-K
// flavour draws its decay decisions from the C library's rand, the one
// process-wide state the library touches, so its threads meet in rand's lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tallix/tallix.h"
#include "workload.h"

namespace {

using bench::counter_cube;
using bench::instance_ptr;
using bench::workload;

instance_ptr make_master(sampling_mode mode) {
    counter_cube cc(mode, mode == SAMPLING_MODE_TOPK ? bench::kSmallCells : 0);
    return cc.ok() ? std::move(cc.inst) : nullptr;
}

std::mutex g_fork_mutex;

void threads_bench(benchmark::State& state, const tallix* master) {
    const workload& w = workload::get(bench::kSmallCells);
    instance_ptr fork;
    if (master) {
        std::lock_guard<std::mutex> lock(g_fork_mutex);  // a master is read by one fork at a time
        fork.reset(tallix_fork(master));
    }
    counter_cube cc(std::move(fork));
    if (!bench::ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    for (int i = 0; i < state.thread_index() * 97; ++i) v.next();  // threads start apart
    int rc = TX_OK;
    for (auto _ : state) rc |= cc.incrby(w.tags(v.next()), workload::n_tags(), 1);
    if (rc != TX_OK) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_threads_counter(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_COMPREHENSIVE);
    threads_bench(state, master.get());
}

void BM_threads_topk(benchmark::State& state) {
    static const instance_ptr master = make_master(SAMPLING_MODE_TOPK);
    threads_bench(state, master.get());
}

// T = 1, 2, 4, 8 as far as the machine has cores.
void thread_counts(benchmark::internal::Benchmark* b) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t : {1u, 2u, 4u, 8u})
        if (t <= cores) b->Threads(static_cast<int>(t));
    b->UseRealTime();
}
BENCHMARK(BM_threads_counter)->Apply(thread_counts);
BENCHMARK(BM_threads_topk)->Apply(thread_counts);

}  // namespace
