// Top-K cubes: how well the K heaviest cells are found, and what a recording costs.
//
// TopkQuality/K/zipf: a stream of weighted events over a Zipf-distributed key
// population (exponent zipf / 100) is recorded into a top-K cube through the
// public API and, alongside, counted exactly. Counters:
//   precision  members whose exact weight reaches the K-th largest exact weight, over members
//   recall     those members over K
//   count_err  mean relative shortfall of the members' counters against their
//              exact weights (what a member missed before it was admitted)
//   cells      cells listed at the end
// One pass per benchmark (the time is that of the whole stream). Streams and
// decay draws come from srand with fixed seeds, so runs repeat exactly.
// TALLIX_BENCH_QUICK=1 shrinks the stream (10^5 events over 10^4 keys) for
// smoke runs; the full stream is 10^7 events over 10^6 keys.
//
// TopkRecord/*: nanoseconds per tallix_counter_incrby into a full top-K cube
// of 1000 cells, for members and for keys that are refused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "tallix/tallix.h"

namespace {

bool quick_mode() {
    const char* q = std::getenv("TALLIX_BENCH_QUICK");
    return q != nullptr && q[0] != '\0' && q[0] != '0';
}

tallix_tag key_tag(long long key) {
    tallix_tag t{};
    t.key = "key";
    t.type = TAG_INTEGER;
    t.value_longlong = key;
    return t;
}

struct event {
    uint32_t key;
    uint32_t weight;
};

// n events over n_keys keys: key rank r (from 0) drawn with probability
// proportional to 1 / (r + 1)^s, weight uniform in 1..16.
std::vector<event> zipf_stream(size_t n, size_t n_keys, double s, unsigned seed) {
    std::vector<double> cdf(n_keys);
    double sum = 0;
    for (size_t r = 0; r < n_keys; ++r) {
        sum += 1.0 / std::pow(double(r + 1), s);
        cdf[r] = sum;
    }
    for (double& c : cdf) c /= sum;
    std::srand(seed);
    std::vector<event> out(n);
    for (event& e : out) {
        // Two draws for a 62-bit uniform: a single rand() is too coarse for the tail.
        const double u = (double(std::rand()) * (double(RAND_MAX) + 1.0) + double(std::rand())) /
                         ((double(RAND_MAX) + 1.0) * (double(RAND_MAX) + 1.0));
        e.key = uint32_t(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        if (e.key >= n_keys) e.key = uint32_t(n_keys - 1);
        e.weight = 1 + uint32_t(std::rand() % 16);
    }
    // Key ranks are scattered over the key space, so heavy keys are not the small numbers.
    std::vector<uint32_t> perm(n_keys);
    std::iota(perm.begin(), perm.end(), 0u);
    for (size_t i = n_keys - 1; i > 0; --i) std::swap(perm[i], perm[size_t(std::rand()) % (i + 1)]);
    for (event& e : out) e.key = perm[e.key];
    return out;
}

void TopkQuality(benchmark::State& state) {
    const int K = int(state.range(0));
    const double s = double(state.range(1)) / 100.0;
    const bool quick = quick_mode();
    const size_t n_events = quick ? 100'000 : 10'000'000;
    const size_t n_keys = quick ? 10'000 : 1'000'000;
    const std::vector<event> stream = zipf_stream(n_events, n_keys, s, 20261220u + unsigned(state.range(1)));

    std::vector<uint64_t> exact(n_keys, 0);
    for (const event& e : stream) exact[e.key] += e.weight;
    std::vector<uint64_t> sorted = exact;
    std::nth_element(sorted.begin(), sorted.begin() + (K - 1), sorted.end(), std::greater<>());
    const uint64_t threshold = sorted[size_t(K - 1)];

    double precision = 0, recall = 0, count_err = 0, listed = 0;
    for (auto _ : state) {
        tallix* t = tallix_new();
        tallix_tag shared = key_tag(0);
        const int cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, size_t(K));
        const int hits = tallix_register_counter(t, "hits");
        tallix_cube_set_primary_metric(t, cube, hits);
        std::srand(7);
        for (const event& e : stream) {
            tallix_tag tag = key_tag(e.key);
            benchmark::DoNotOptimize(tallix_counter_incrby(t, cube, hits, &tag, 1, e.weight));
        }
        state.PauseTiming();
        tallix_tag_list* cells = nullptr;
        size_t n_cell = 0;
        tallix_get_cells_used_by_cube(t, cube, &cells, &n_cell);
        size_t good = 0;
        double err = 0;
        for (size_t i = 0; i < n_cell; ++i) {
            const uint64_t key = uint64_t(cells[i].tag[0].value_longlong);
            if (exact[key] >= threshold) ++good;
            int64_t v = 0;
            tallix_counter_get(t, cube, hits, &cells[i], &v);
            err += double(exact[key] - uint64_t(v)) / double(exact[key]);
        }
        precision = n_cell == 0 ? 0 : double(good) / double(n_cell);
        recall = std::min(1.0, double(good) / double(K));
        count_err = n_cell == 0 ? 0 : err / double(n_cell);
        listed = double(n_cell);
        tallix_tag_list_arr_free(cells, n_cell);
        tallix_free(t);
        state.ResumeTiming();
    }
    state.counters["precision"] = precision;
    state.counters["recall"] = recall;
    state.counters["count_err"] = count_err;
    state.counters["cells"] = listed;
    state.counters["events"] = double(n_events);
}
BENCHMARK(TopkQuality)
    ->ArgNames({"K", "zipf"})
    ->ArgsProduct({{10, 100, 1000}, {80, 100, 120}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A full top-K cube of 1000 members that outweigh every other key.
struct record_fixture {
    static constexpr int kMembers = 1000;
    static constexpr int kOthers = 100'000;
    tallix* t = tallix_new();
    int cube = -1, hits = -1, other = -1;
    std::vector<tallix_tag> members, others;

    record_fixture() {
        tallix_tag shared = key_tag(0);
        cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, kMembers);
        hits = tallix_register_counter(t, "hits");
        other = tallix_register_counter(t, "bytes");
        tallix_cube_set_primary_metric(t, cube, hits);
        for (int i = 0; i < kMembers; ++i) {
            members.push_back(key_tag(1'000'000 + i * 7919LL));
            tallix_counter_incrby(t, cube, hits, &members.back(), 1, 1'000'000);
            tallix_counter_incrby(t, cube, other, &members.back(), 1, 1);
        }
        for (int i = 0; i < kOthers; ++i) others.push_back(key_tag(5'000'000'000LL + i * 104729LL));
    }
    ~record_fixture() { tallix_free(t); }
};

void TopkRecord_Member(benchmark::State& state) {
    record_fixture f;
    const int metric = state.range(0) == 0 ? f.hits : f.other;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallix_counter_incrby(f.t, f.cube, metric, &f.members[i], 1, 1));
        if (++i == f.members.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(state.range(0) == 0 ? "primary counter" : "other counter");
}
BENCHMARK(TopkRecord_Member)->Arg(0)->Arg(1);

void TopkRecord_NonMember(benchmark::State& state) {
    record_fixture f;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallix_counter_incrby(f.t, f.cube, f.hits, &f.others[i], 1, 1));
        if (++i == f.others.size()) i = 0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(TopkRecord_NonMember);

}  // namespace
