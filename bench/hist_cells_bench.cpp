// Compact and dense histogram cells side by side, in one run: the internal
// switch (tx::histogram_cells_start_dense) makes new cells start dense, as
// every cell did before the compact form (tx::hll_set_start_dense does the
// same for HyperLogLog sketches, in the replica pattern). Histogram: lowest 1, highest
// 6·10^7, 3 significant figures (microseconds up to a minute), 17,408 slots.
//
//   BM_hist_cell_memory/N         heap bytes per cell holding N values in N
//                                 distinct slots (mallinfo2, 256 cells),
//                                 compact and dense, and their ratio
//   BM_hist_record/dense/cells    tallix_hist_record into existing cells that
//                                 hold 100 latency-like values each, values
//                                 landing in slots the cells hold
//   BM_counter_plus_raw_hdr/cells the floor: a counter increment into an
//                                 existing cell plus hdr_record_value into a
//                                 raw HdrHistogram_c histogram of that cell
//   BM_hist_blobs/dense           tallix_get_serialized_blob of 1,000 cells
//   BM_hist_merge/dense           tallix_merge of a replica of 1,000 such
//                                 cells into an aggregate holding them
//   BM_replica_pattern_peak_rss   peak RSS of the replica pattern, with every
//                                 cell dense (histograms and HyperLogLog
//                                 sketches, as before their compact forms) and
//                                 with both compact, each run in a child
//                                 process of its own
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hdr/hdr_histogram.h>

#include "metrics/histogram_compact.h"
#include "metrics/st_hyperloglog.h"
#include "tallix/tallix.h"
#include "workload.h"

namespace {

using bench::instance_ptr;
using bench::workload;

constexpr int64_t kLowest = 1;
constexpr int64_t kHighest = 60'000'000;
constexpr int32_t kFigures = 3;
constexpr size_t kValuesPerCell = 100;

const tallix_tag kShared[] = {{"service", TAG_CSTRING, {.value_str = "bench"}}};

// New histogram cells start dense (today's form) or compact, for a scope.
struct cells_start {
    explicit cells_start(bool dense) { tx::histogram_cells_start_dense(dense); }
    ~cells_start() { tx::histogram_cells_start_dense(false); }
    cells_start(const cells_start&) = delete;
    cells_start& operator=(const cells_start&) = delete;
};

size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Latency-like values: log-normal around 20 ms, in microseconds.
const std::vector<int64_t>& latencies() {
    static const std::vector<int64_t> v = [] {
        std::mt19937_64 rng(0x1a7e'0c1e);
        std::lognormal_distribution<double> d(std::log(20000.0), 0.8);
        std::vector<int64_t> out(size_t{1} << 16);
        for (int64_t& x : out) x = std::min<int64_t>(kHighest, std::max<int64_t>(1, int64_t(d(rng))));
        return out;
    }();
    return v;
}

// An instance with one comprehensive cube, a counter (metric 0) and the histogram (metric 1).
struct hist_instance {
    instance_ptr inst{tallix_new()};
    int cube = tallix_create_cube(inst.get(), kShared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    int counter = tallix_register_counter(inst.get(), "requests");
    int hist = tallix_register_hist(inst.get(), "latency_us", kLowest, kHighest, kFigures);
    bool ok() const { return inst && cube >= 0 && counter >= 0 && hist >= 0; }
};

// ------------------------------------------------------------------ memory

// n values in n distinct slots spread evenly over the range.
std::vector<int64_t> values_in_distinct_slots(size_t n) {
    hdr_histogram* h = nullptr;
    hdr_init(kLowest, kHighest, kFigures, &h);
    std::vector<int64_t> out;
    for (size_t k = 0; k < n; ++k) out.push_back(hdr_value_at_index(h, int32_t(k * size_t(h->counts_len) / n)));
    hdr_close(h);
    return out;
}

// Heap bytes that the histogram values of one cell take: the cells and the
// histogram container exist beforehand, so the difference is the cells' histograms.
double bytes_per_cell(bool dense, const std::vector<int64_t>& values, const workload& w, size_t n_cells) {
    const cells_start form(dense);
    hist_instance h;
    if (!h.ok()) return -1;
    for (size_t c = 0; c <= n_cells; ++c) tallix_counter_incrby(h.inst.get(), h.cube, h.counter, w.tags(c), 2, 1);
    tallix_hist_record(h.inst.get(), h.cube, h.hist, w.tags(n_cells), 2, 1);
    const size_t before = heap_in_use();
    for (size_t c = 0; c < n_cells; ++c)
        for (int64_t v : values) tallix_hist_record(h.inst.get(), h.cube, h.hist, w.tags(c), 2, v);
    return double(heap_in_use() - before) / double(n_cells);
}

void BM_hist_cell_memory(benchmark::State& state) {
    constexpr size_t kCells = 256;
    static const workload w(kCells + 1);
    const std::vector<int64_t> values = values_in_distinct_slots(size_t(state.range(0)));
    double compact = 0, dense = 0;
    for (auto _ : state) {
        compact = bytes_per_cell(false, values, w, kCells);
        dense = bytes_per_cell(true, values, w, kCells);
    }
    state.counters["compact_B"] = compact;
    state.counters["dense_B"] = dense;
    state.counters["compact/dense"] = compact / dense;
}
BENCHMARK(BM_hist_cell_memory)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ recording

// Cells each holding kValuesPerCell latency-like values; the recordings of
// the benchmark land in slots their cell holds (value j of cell c is the
// (c * kValuesPerCell + j)-th latency).
int64_t cell_value(size_t cell, size_t j) {
    const std::vector<int64_t>& l = latencies();
    return l[(cell * kValuesPerCell + j) & (l.size() - 1)];
}

struct filled_cells {
    const cells_start form;
    hist_instance h;
    filled_cells(bool dense, const workload& w) : form(dense) {
        for (size_t c = 0; c < w.size(); ++c) {
            tallix_counter_incrby(h.inst.get(), h.cube, h.counter, w.tags(c), 2, 1);
            for (size_t j = 0; j < kValuesPerCell; ++j)
                tallix_hist_record(h.inst.get(), h.cube, h.hist, w.tags(c), 2, cell_value(c, j));
        }
    }
};

// Which of its values a visit records: a fixed pseudo-random sequence.
size_t pick(uint64_t i) { return size_t((i * 0x9E3779B97F4A7C15ull) >> 57) % kValuesPerCell; }

void BM_hist_record(benchmark::State& state) {
    const bool dense = state.range(0) != 0;
    const workload w(size_t(state.range(1)));
    filled_cells f(dense, w);
    tallix* t = f.h.inst.get();
    bench::visitor vis(w);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint32_t c = vis.next();
        benchmark::DoNotOptimize(tallix_hist_record(t, f.h.cube, f.h.hist, w.tags(c), 2, cell_value(c, pick(i++))));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_hist_record)->ArgNames({"dense", "cells"})->ArgsProduct({{0, 1}, {16, 1024}});

void BM_counter_plus_raw_hdr(benchmark::State& state) {
    const workload w(size_t(state.range(0)));
    hist_instance h;
    std::vector<hdr_histogram*> raw(w.size());
    for (size_t c = 0; c < w.size(); ++c) {
        tallix_counter_incrby(h.inst.get(), h.cube, h.counter, w.tags(c), 2, 1);
        hdr_init(kLowest, kHighest, kFigures, &raw[c]);
        for (size_t j = 0; j < kValuesPerCell; ++j) hdr_record_value(raw[c], cell_value(c, j));
    }
    tallix* t = h.inst.get();
    bench::visitor vis(w);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint32_t c = vis.next();
        benchmark::DoNotOptimize(tallix_counter_incrby(t, h.cube, h.counter, w.tags(c), 2, 1));
        benchmark::DoNotOptimize(hdr_record_value(raw[c], cell_value(c, pick(i++))));
    }
    for (hdr_histogram* r : raw) hdr_close(r);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_counter_plus_raw_hdr)->ArgName("cells")->Arg(16)->Arg(1024);

// ------------------------------------------------------------------ export and merge

void BM_hist_blobs(benchmark::State& state) {
    static const workload w(1000);
    filled_cells f(state.range(0) != 0, w);
    for (auto _ : state) {
        for (size_t c = 0; c < w.size(); ++c) {
            tallix_tag_list list{const_cast<tallix_tag*>(w.tags(c)), 2};
            char* blob = nullptr;
            size_t size = 0;
            tallix_get_serialized_blob(f.h.inst.get(), f.h.cube, f.h.hist, &list, &blob, &size);
            benchmark::DoNotOptimize(blob);
            std::free(blob);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * w.size()));
}
BENCHMARK(BM_hist_blobs)->ArgName("dense")->Arg(0)->Arg(1);

void BM_hist_merge(benchmark::State& state) {
    static const workload w(1000);
    filled_cells replica(state.range(0) != 0, w);
    instance_ptr aggregate(tallix_fork(replica.h.inst.get()));
    tallix_merge(aggregate.get(), replica.h.inst.get());
    for (auto _ : state) benchmark::DoNotOptimize(tallix_merge(aggregate.get(), replica.h.inst.get()));
    state.SetItemsProcessed(int64_t(state.iterations() * w.size()));
}
BENCHMARK(BM_hist_merge)->ArgName("dense")->Arg(0)->Arg(1);

// ------------------------------------------------------------------ the replica pattern

// The forms in which new cells start for a run of the pattern.
struct cell_forms {
    const char* name;
    bool dense_histograms;
    bool dense_hll;
};

void start_cells_in(const cell_forms& f) {
    tx::histogram_cells_start_dense(f.dense_histograms);
    tx::hll_set_start_dense(f.dense_hll);
}

// The cells before the compact forms (all dense), and the compact ones.
constexpr cell_forms kToday{"dense", true, true};
constexpr cell_forms kCompact{"compact", false, false};

constexpr size_t kWriters = 4;
constexpr size_t kPatternCells = 1000;
constexpr int kPeriods = 4;

// 4 writer threads, each with the 2 replicas of an interval recorder, and an
// aggregate; 1,000 cells with a counter, a precision-14 HLL and the
// histogram; each period every writer records 100 values per cell into
// each metric, the replicas are merged into the aggregate (and reset), the
// aggregate is exported and reset.
bool run_replica_pattern() {
    hist_instance master;
    const int users = tallix_register_hll(master.inst.get(), "users", 14);
    if (!master.ok() || users < 0) return false;
    std::unique_ptr<tallix_recorder, void (*)(tallix_recorder*)> rec(tallix_recorder_new(master.inst.get(), kWriters),
                                                                    tallix_recorder_free);
    instance_ptr aggregate(tallix_fork(master.inst.get()));
    std::unique_ptr<tallix_json_exporter, void (*)(tallix_json_exporter*)> exporter(tallix_json_exporter_new(),
                                                                                  tallix_json_exporter_free);
    if (!rec || !aggregate || !exporter) return false;
    const workload w(kPatternCells);
    std::barrier sync(kWriters + 1);
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (size_t wr = 0; wr < kWriters; ++wr) {
        writers.emplace_back([&, wr] {
            for (int period = 0; period < kPeriods; ++period) {
                sync.arrive_and_wait();
                tallix* t = tallix_recorder_writer_begin(rec.get(), wr);
                bool ok = t != nullptr;
                for (size_t c = 0; ok && c < w.size(); ++c) {
                    for (size_t j = 0; j < kValuesPerCell; ++j) {
                        const uint64_t key = (uint64_t(period) << 40) ^ (uint64_t(wr) << 32) ^ (c * kValuesPerCell + j);
                        ok = ok && tallix_counter_incrby(t, master.cube, master.counter, w.tags(c), 2, 1) == TX_OK;
                        ok = ok && tallix_hll_add(t, master.cube, users, w.tags(c), 2, &key, sizeof key) == TX_OK;
                        ok = ok && tallix_hist_record(t, master.cube, master.hist, w.tags(c), 2,
                                                      cell_value(c + wr * 7 + size_t(period) * 13, j)) == TX_OK;
                    }
                }
                if (tallix_recorder_writer_end(rec.get(), wr) != TX_OK || !ok) failed = true;
                sync.arrive_and_wait();
            }
        });
    }
    for (int period = 0; period < kPeriods; ++period) {
        sync.arrive_and_wait();  // the writers record
        sync.arrive_and_wait();  // and are done
        if (tallix_recorder_swap(rec.get(), aggregate.get()) != TX_OK) failed = true;
        char* text = tallix_json_exporter_export(exporter.get(), aggregate.get(), timeval{period, 0});
        if (text == nullptr) failed = true;
        std::free(text);
        tallix_reset(aggregate.get());
    }
    for (std::thread& t : writers) t.join();
    return !failed;
}

// A "Name:   1234 kB" line of /proc/self/status.
long status_kb(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Peak RSS that the pattern adds to the process, in kB, run in a child
// process so that the runs' peaks do not mix; -1 on failure.
long pattern_peak_kb(const cell_forms& f) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        start_cells_in(f);
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // the peak starts again from here
        }
        const long base = status_kb("VmRSS:");
        long peak = run_replica_pattern() ? status_kb("VmHWM:") - base : -1;
        if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long peak = -1;
    if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

void BM_replica_pattern_peak_rss(benchmark::State& state) {
    long today = -1, compact = -1;
    for (auto _ : state) {
        today = pattern_peak_kb(kToday);
        compact = pattern_peak_kb(kCompact);
    }
    if (today < 0 || compact < 0) state.SkipWithError("the pattern failed in a child process");
    state.counters[std::string(kToday.name) + "_MB"] = double(today) / 1024;
    state.counters[std::string(kCompact.name) + "_MB"] = double(compact) / 1024;
    state.counters["compact/dense"] = double(compact) / double(today);
}
BENCHMARK(BM_replica_pattern_peak_rss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
