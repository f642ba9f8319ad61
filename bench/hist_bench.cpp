// Histogram recording into an existing cell, against its floor: a counter
// increment into an existing cell plus one raw hdr_record_value.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <hdr/hdr_histogram.h>

#include "tallix/tallix.h"

namespace {

// Times three loops over the same value sequence: a library histogram record, a counter increment
// plus a raw histogram record, and the raw record alone. The first two each take a fresh instance
// and record one cell before timing, so the timed calls reuse that cell. The raw histograms get
// the same bounds and precision as the library's, which keeps the work comparable.
constexpr int64_t lowest = 1;
constexpr int64_t highest = 3600000000;
constexpr int32_t figures = 3;

// Owns an instance with one cube and the tags of one cell. Copying is deleted because two owners
// would free t twice. The tags point at string literals, so they stay valid after the constructor
// returns.
struct fixture {
    tallix* t = tallix_new();
    int cube = -1;
    tallix_tag tags[2];
    fixture() {
        tallix_tag shared{};
        shared.key = "service";
        shared.type = TAG_CSTRING;
        shared.value_str = "bench";
        cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 1024);
        tags[0].key = "endpoint";
        tags[0].type = TAG_CSTRING;
        tags[0].value_str = "/api/v1/items";
        tags[1].key = "status";
        tags[1].type = TAG_INTEGER;
        tags[1].value_longlong = 200;
    }
    ~fixture() { tallix_free(t); }
    fixture(const fixture&) = delete;
    fixture& operator=(const fixture&) = delete;
};

// Latency-like values spread over a few slots.
inline int64_t value_at(uint64_t i) { return 1000 + static_cast<int64_t>((i * 2654435761u) & 0xFFFF); }

void BM_hist_record_existing_cell(benchmark::State& state) {
    fixture f;
    const int metric = tallix_register_hist(f.t, "latency", lowest, highest, figures);
    tallix_hist_record(f.t, f.cube, metric, f.tags, 2, 1);
    uint64_t i = 0;
    for (auto _ : state) {
        // The low 16 bits of the product vary the value: i = 1 gives 31,153 and so 32,153. Results
        // span 1,000 to 66,535, inside the histogram's bounds.
        benchmark::DoNotOptimize(tallix_hist_record(f.t, f.cube, metric, f.tags, 2, value_at(i++)));
    }
}
BENCHMARK(BM_hist_record_existing_cell);

void BM_counter_incr_plus_raw_hdr_record(benchmark::State& state) {
    fixture f;
    const int metric = tallix_register_counter(f.t, "requests");
    tallix_counter_incrby(f.t, f.cube, metric, f.tags, 2, 1);
    hdr_histogram* raw = nullptr;
    hdr_init(lowest, highest, figures, &raw);
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallix_counter_incrby(f.t, f.cube, metric, f.tags, 2, 1));
        benchmark::DoNotOptimize(hdr_record_value(raw, value_at(i++)));
    }
    hdr_close(raw);
}
BENCHMARK(BM_counter_incr_plus_raw_hdr_record);

void BM_raw_hdr_record(benchmark::State& state) {
    hdr_histogram* raw = nullptr;
    hdr_init(lowest, highest, figures, &raw);
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hdr_record_value(raw, value_at(i++)));
    hdr_close(raw);
}
BENCHMARK(BM_raw_hdr_record);

}  // namespace
