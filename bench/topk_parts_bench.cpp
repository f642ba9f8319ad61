// A part of a top-K recording on the Zipf stream of BM_topk_zipf, measured on
// its own so that the page can say what the whole costs of: the three row
// hashes (seeded FNV-1a) of the stream's compound keys, which every key that
// is no member pays. One multiply chain per byte, whose values decide the
// buckets and so the cells.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tags/heavy_keeper_update.h"
#include "tallix/tallix.h"
#include "workload.h"

namespace {

// The compound keys of the stream's first visits, as the library builds them.
struct stream_keys {
    static constexpr size_t kKeys = size_t{1} << 14;  // a power of two
    static constexpr size_t kMaxLen = 32;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> lens;

    stream_keys() : bytes(kKeys * kMaxLen), lens(kKeys) {
        const bench::zipf_stream& z = bench::zipf_stream::get();
        bench::zipf_stream::key_tags key;
        for (size_t i = 0; i < kKeys; ++i)
            lens[i] = static_cast<uint8_t>(bench::build_key_bytes(key.of(z.visit(i)), 2, &bytes[i * kMaxLen]));
    }
};

void BM_topk_row_hashes(benchmark::State& state) {
    static const stream_keys keys;
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ & (stream_keys::kKeys - 1);
        const tx::fnv1a_triple h = tx::hk_update::row_hashes(&keys.bytes[k * stream_keys::kMaxLen], keys.lens[k]);
        benchmark::DoNotOptimize(h);
    }
    state.counters["key_bytes"] = keys.lens[0];
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_topk_row_hashes);

}  // namespace
