// The interval recorder: what a record costs through a writer section
// against the same record into a plain replica, what a writer's section
// calls cost while a reader swaps without pause, and the reader's swap time
// per replica.
//
//   BM_recorder_counter_plain     incrby into a fork holding the 1,000 cells
//   BM_recorder_counter_section   begin + the same incrby + end, both replicas
//                                 of the writer holding the cells
//   BM_recorder_writer_during_swaps
//                                 the same sections while another thread swaps
//                                 back to back; the counters give the slowest
//                                 begin and end calls seen (a section's calls
//                                 have no loop: what they show is the
//                                 machine's noise, the same as the slowest
//                                 incrby beside them) and the swaps done
//   BM_recorder_swap              one swap of N writers whose live replicas
//                                 each recorded the 1,000 cells once, into an
//                                 aggregate that holds them; per_replica is
//                                 the swap's time divided by N
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tallix/tallix.h"
#include "workload.h"

namespace {

using bench::counter_cube;
using bench::instance_ptr;
using bench::workload;

struct recorder_deleter {
    void operator()(tallix_recorder* r) const noexcept { tallix_recorder_free(r); }
};
using recorder_ptr = std::unique_ptr<tallix_recorder, recorder_deleter>;

// The master of the thread benchmarks: one counter, one comprehensive cube.
const tallix* master() {
    static const counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
    return cc.ok() ? cc.inst.get() : nullptr;
}

// Records every cell of w once through writer's section; false on a failure.
bool fill_section(tallix_recorder* r, size_t writer, const workload& w) {
    tallix* t = tallix_recorder_writer_begin(r, writer);
    if (t == nullptr) return false;
    bool ok = true;
    for (size_t c = 0; c < w.size(); ++c)
        ok = ok && tallix_counter_incrby(t, 0, 0, w.tags(c), workload::n_tags(), 1) == TX_OK;
    return tallix_recorder_writer_end(r, writer) == TX_OK && ok;
}

// A recorder of n writers whose replicas all hold the cells, and an
// aggregate that holds them too.
struct filled_recorder {
    recorder_ptr rec;
    instance_ptr aggregate;
    bool ok = false;

    filled_recorder(size_t n_writers, const workload& w)
        : rec(master() ? tallix_recorder_new(master(), n_writers) : nullptr),
          aggregate(master() ? tallix_fork(master()) : nullptr) {
        if (!rec || !aggregate) return;
        for (int turn = 0; turn < 2; ++turn) {
            for (size_t i = 0; i < n_writers; ++i)
                if (!fill_section(rec.get(), i, w)) return;
            if (tallix_recorder_swap(rec.get(), aggregate.get()) != TX_OK) return;
        }
        ok = true;
    }
};

void BM_recorder_counter_plain(benchmark::State& state) {
    const workload& w = workload::get(bench::kSmallCells);
    counter_cube cc(master() ? instance_ptr(tallix_fork(master())) : nullptr);
    if (!bench::ready(state, cc, cc.ok() && cc.fill(w))) return;
    bench::visitor v(w);
    int rc = TX_OK;
    for (auto _ : state) rc |= cc.incrby(w.tags(v.next()), workload::n_tags(), 1);
    if (rc != TX_OK) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_recorder_counter_plain);

void BM_recorder_counter_section(benchmark::State& state) {
    const workload& w = workload::get(bench::kSmallCells);
    filled_recorder fr(1, w);
    if (!fr.ok) {
        state.SkipWithError("setting up the recorder failed");
        return;
    }
    tallix_recorder* r = fr.rec.get();
    bench::visitor v(w);
    int rc = TX_OK;
    for (auto _ : state) {
        tallix* t = tallix_recorder_writer_begin(r, 0);
        rc |= tallix_counter_incrby(t, 0, 0, w.tags(v.next()), workload::n_tags(), 1);
        rc |= tallix_recorder_writer_end(r, 0);
    }
    if (rc != TX_OK) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_recorder_counter_section);

void BM_recorder_writer_during_swaps(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const workload& w = workload::get(bench::kSmallCells);
    filled_recorder fr(1, w);
    if (!fr.ok) {
        state.SkipWithError("setting up the recorder failed");
        return;
    }
    tallix_recorder* r = fr.rec.get();
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::atomic<int> swap_rc{TX_OK};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (int rc = tallix_recorder_swap(r, fr.aggregate.get()); rc != TX_OK) swap_rc.store(rc);
            swaps.fetch_add(1, std::memory_order_relaxed);
        }
    });
    bench::visitor v(w);
    int rc = TX_OK;
    clock::duration max_begin{}, max_end{}, max_incr{};
    for (auto _ : state) {
        const clock::time_point t0 = clock::now();
        tallix* t = tallix_recorder_writer_begin(r, 0);
        const clock::time_point t1 = clock::now();
        rc |= tallix_counter_incrby(t, 0, 0, w.tags(v.next()), workload::n_tags(), 1);
        const clock::time_point t2 = clock::now();
        rc |= tallix_recorder_writer_end(r, 0);
        const clock::time_point t3 = clock::now();
        max_begin = std::max(max_begin, t1 - t0);
        max_incr = std::max(max_incr, t2 - t1);
        max_end = std::max(max_end, t3 - t2);
    }
    stop.store(true);
    reader.join();
    if (rc != TX_OK || swap_rc.load() != TX_OK) state.SkipWithError("a call failed");
    using ns = std::chrono::duration<double, std::nano>;
    state.counters["max_begin_ns"] = ns(max_begin).count();
    state.counters["max_end_ns"] = ns(max_end).count();
    state.counters["max_incrby_ns"] = ns(max_incr).count();
    state.counters["swaps"] = static_cast<double>(swaps.load());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_recorder_writer_during_swaps)->UseRealTime();

void BM_recorder_swap(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const workload& w = workload::get(bench::kSmallCells);
    const size_t n = static_cast<size_t>(state.range(0));
    filled_recorder fr(n, w);
    if (!fr.ok) {
        state.SkipWithError("setting up the recorder failed");
        return;
    }
    double swap_seconds = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            if (!fill_section(fr.rec.get(), i, w)) state.SkipWithError("recording failed");
        const clock::time_point t0 = clock::now();
        const int rc = tallix_recorder_swap(fr.rec.get(), fr.aggregate.get());
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        state.SetIterationTime(s);
        swap_seconds += s;
        if (rc != TX_OK) state.SkipWithError("a swap failed");
    }
    if (state.iterations() > 0)
        state.counters["per_replica_us"] = 1e6 * swap_seconds / static_cast<double>(state.iterations() * n);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * w.size()));
}
BENCHMARK(BM_recorder_swap)->Arg(1)->Arg(4)->Arg(8)->UseManualTime();

}  // namespace
