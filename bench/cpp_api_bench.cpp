// The C++ interface on the paths of core_bench.cpp, with the same workload and
// visiting order, so that each figure sits beside its C twin
// (BM_counter_incrby, BM_counter_get): what the braced tags, the typed ids and
// the status results add to a recording or a query. The names of the cells
// come as zero-terminated pointers (passed as they are) or as string views
// (copied with a terminator on the stack).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tallix/tallix.hpp"
#include "workload.h"

namespace {

using bench::workload;

struct cpp_counter_cube {
    tallix4::instance inst;
    tallix4::cube cube;
    tallix4::counter metric;
    bool ok = false;

    cpp_counter_cube(benchmark::State& state, const workload& w) {
        bench::counter_cube cc(SAMPLING_MODE_COMPREHENSIVE, 0);
        ok = bench::ready(state, cc, cc.ok() && cc.fill(w));
        cube = tallix4::cube{cc.cube};
        metric = tallix4::counter{cc.metric};
        inst = tallix4::instance(cc.inst.release());
    }
};

const workload& workload_of(const benchmark::State& state) {
    return workload::get(static_cast<size_t>(state.range(0)));
}

void BM_cpp_counter_incr(benchmark::State& state) {
    const workload& w = workload_of(state);
    cpp_counter_cube cc(state, w);
    if (!cc.ok) return;
    bench::visitor v(w);
    bool ok = true;
    for (auto _ : state) {
        const uint32_t c = v.next();
        ok &= cc.inst.incr(cc.cube, cc.metric, {{bench::kIdTag, w.id(c)}, {bench::kNameTag, w.name(c)}}).ok();
    }
    if (!ok) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cpp_counter_incr)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

void BM_cpp_counter_incr_views(benchmark::State& state) {
    const workload& w = workload_of(state);
    cpp_counter_cube cc(state, w);
    if (!cc.ok) return;
    bench::visitor v(w);
    bool ok = true;
    for (auto _ : state) {
        const uint32_t c = v.next();
        const std::string_view name(w.name(c), 8);
        ok &= cc.inst.incr(cc.cube, cc.metric, {{std::string_view(bench::kIdTag), w.id(c)}, {bench::kNameTag, name}}).ok();
    }
    if (!ok) state.SkipWithError("an increment failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cpp_counter_incr_views)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

void BM_cpp_counter_get(benchmark::State& state) {
    const workload& w = workload_of(state);
    cpp_counter_cube cc(state, w);
    if (!cc.ok) return;
    bench::visitor v(w);
    bool ok = true;
    int64_t sum = 0;
    for (auto _ : state) {
        const uint32_t c = v.next();
        const tallix4::result<int64_t> r =
            cc.inst.get(cc.cube, cc.metric, {{bench::kIdTag, w.id(c)}, {bench::kNameTag, w.name(c)}});
        ok &= r.ok();
        sum += r.value();
    }
    benchmark::DoNotOptimize(sum);
    if (!ok) state.SkipWithError("a query failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cpp_counter_get)->Arg(bench::kSmallCells)->Arg(bench::kLargeCells);

}  // namespace
