// Baselines: what a user would write without the library, fed the same tags
// in the same order as the library's own benchmarks.
//
//   handrolled  std::unordered_map<std::string, int64_t> keyed by a string
//               formatted from the tags, formatting included;
//   floor       the compound key bytes built on the stack, hashed once, one
//               lookup-and-increment in a boost::unordered_flat_map keyed by
//               those bytes: the least work any design of this API can do;
//   xxh3        the raw key hash of a HyperLogLog add;
//   hdr_record  the raw hdr_record_value of a histogram record.
#include <benchmark/benchmark.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <hdr/hdr_histogram.h>

#include "workload.h"

namespace {

using bench::workload;

// ------------------------------------------------------------ hand-rolled map

std::string format_key(const workload& w, size_t cell) {
    std::string key = "id=";
    key += std::to_string(w.id(cell));
    key += ",name=";
    key += w.name(cell);
    return key;
}

void BM_baseline_handrolled_incr(benchmark::State& state) {
    const workload& w = workload::get(static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, int64_t> counts;
    for (size_t c = 0; c < w.size(); ++c) counts[format_key(w, c)] = 0;
    bench::visitor v(w);
    for (auto _ : state) {
        const uint32_t c = v.next();
        int64_t& slot = counts[format_key(w, c)];
        slot += 1;
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_handrolled_incr)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

// ------------------------------------------------------------------- the floor

// Hashes the key bytes with the fastest hash at hand; it mixes well enough
// that the map needs no extra mixing step.
struct key_bytes_hash {
    using is_transparent = void;
    using is_avalanching = void;
    size_t operator()(std::string_view s) const noexcept {
        return XXH3_64bits(s.data(), s.size());
    }
};
struct key_bytes_eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using floor_map = boost::unordered_flat_map<std::string, int64_t, key_bytes_hash, key_bytes_eq>;

inline std::string_view stack_key(const workload& w, size_t cell, uint8_t* buf) noexcept {
    const size_t n = bench::build_key_bytes(w.tags(cell), workload::n_tags(), buf);
    return {reinterpret_cast<const char*>(buf), n};
}

void BM_baseline_floor_incr(benchmark::State& state) {
    const workload& w = workload::get(static_cast<size_t>(state.range(0)));
    floor_map counts;
    uint8_t buf[256];
    for (size_t c = 0; c < w.size(); ++c) counts.emplace(std::string(stack_key(w, c, buf)), 0);
    bench::visitor v(w);
    for (auto _ : state) {
        const std::string_view key = stack_key(w, v.next(), buf);
        auto it = counts.find(key);
        if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
        it->second += 1;
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_floor_incr)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

// ------------------------------------------------------- HyperLogLog key hash

void BM_baseline_xxh3(benchmark::State& state) {
    const auto& s = bench::value_streams::get();
    size_t i = 0;
    for (auto _ : state) {
        const auto& key = s.keys[i++ & (bench::value_streams::kLen - 1)];
        benchmark::DoNotOptimize(XXH3_64bits_withSeed(key.data(), key.size(), bench::kHllSeed));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_xxh3);

// ------------------------------------------------------------ histogram record

void BM_baseline_hdr_record(benchmark::State& state) {
    const auto& s = bench::value_streams::get();
    hdr_histogram* h = nullptr;
    if (hdr_init(bench::kHistLowest, bench::kHistHighest, bench::kHistSigFigs, &h) != 0) {
        state.SkipWithError("hdr_init failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hdr_record_value(h, s.values[i++ & (bench::value_streams::kLen - 1)]));
    }
    benchmark::DoNotOptimize(h->total_count);
    hdr_close(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_hdr_record);

}  // namespace
