// Peers: the libraries users would otherwise pick, fed the same cells in the
// same random order as the library's counter increment (BM_counter_incrby):
//
//   prometheus_labels  prometheus-cpp's Family<Counter>::Add(labels).Increment()
//                      with the cell's two tags as labels ("id" formatted in
//                      decimal, "name"), as a caller writes it on every event;
//   prometheus_cached  Increment() on a Counter& looked up once per cell
//                      beforehand: what prometheus-cpp costs when the caller
//                      keeps a handle per cell;
//   absl_prebuilt      absl::flat_hash_map<std::string, int64_t> keyed by the
//                      cell's compound key bytes, built once per cell
//                      beforehand: a lookup and an increment, no key building.
//
// Each peer is compiled only where CMake found it (TALLIX_BENCH_PROMETHEUS,
// TALLIX_BENCH_ABSL); otherwise its rows are absent from the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "workload.h"

#if TALLIX_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#endif

#if TALLIX_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

using bench::workload;

[[maybe_unused]] const workload& workload_of(const benchmark::State& state) {
    return workload::get(static_cast<size_t>(state.range(0)));
}

#if TALLIX_BENCH_PROMETHEUS

prometheus::Labels labels_of(const workload& w, size_t cell) {
    return {{bench::kIdTag, std::to_string(w.id(cell))}, {bench::kNameTag, w.name(cell)}};
}

// A registry with one counter family holding every cell of w.
struct prometheus_family {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& family;

    explicit prometheus_family(const workload& w)
        : family(prometheus::BuildCounter().Name("events").Help("events").Register(registry)) {
        for (size_t c = 0; c < w.size(); ++c) family.Add(labels_of(w, c));
    }
};

void BM_peer_prometheus_labels(benchmark::State& state) {
    const workload& w = workload_of(state);
    prometheus_family p(w);
    bench::visitor v(w);
    for (auto _ : state) {
        const uint32_t c = v.next();
        p.family.Add({{bench::kIdTag, std::to_string(w.id(c))}, {bench::kNameTag, w.name(c)}}).Increment();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_peer_prometheus_labels)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

void BM_peer_prometheus_cached(benchmark::State& state) {
    const workload& w = workload_of(state);
    prometheus_family p(w);
    std::vector<prometheus::Counter*> counters(w.size());
    for (size_t c = 0; c < w.size(); ++c) counters[c] = &p.family.Add(labels_of(w, c));
    bench::visitor v(w);
    for (auto _ : state) counters[v.next()]->Increment();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_peer_prometheus_cached)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

#endif  // TALLIX_BENCH_PROMETHEUS

#if TALLIX_BENCH_ABSL

void BM_peer_absl_prebuilt(benchmark::State& state) {
    const workload& w = workload_of(state);
    std::vector<std::string> keys(w.size());
    uint8_t buf[256];
    for (size_t c = 0; c < w.size(); ++c) {
        const size_t n = bench::build_key_bytes(w.tags(c), workload::n_tags(), buf);
        keys[c].assign(reinterpret_cast<const char*>(buf), n);
    }
    absl::flat_hash_map<std::string, int64_t> counts;
    for (const std::string& k : keys) counts.emplace(k, 0);
    bench::visitor v(w);
    for (auto _ : state) {
        auto it = counts.find(keys[v.next()]);
        it->second += 1;
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_peer_absl_prebuilt)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

#endif  // TALLIX_BENCH_ABSL

}  // namespace
