// The interval recorder with its threads: writers record without pause while
// a reader swaps, and the aggregate must hold every event exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "replicas_util.h"
#include "support/figures.h"

using namespace replicas;

namespace {

struct recorder_deleter {
    void operator()(tallix_recorder* r) const { tallix_recorder_free(r); }
};
using recorder_ptr = std::unique_ptr<tallix_recorder, recorder_deleter>;

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr size_t kWriters = 4;
constexpr int kSwaps = 1000;
constexpr int kChangeAt = kSwaps / 2;  // the master gains a cube and a metric before this swap
constexpr size_t kEventsPerSwap = 10;  // per writer: ahead of the swaps, a writer opens empty sections
constexpr size_t kTopK = 64;           // above the 20 top-K names: nothing is evicted

struct ids {
    int req, hits, users, lat;
    int web, top;
    int api = -1, errors = -1;  // created at kChangeAt
};

ids declare(tallix* m) {
    ids x{};
    x.req = tallix_register_counter(m, "req");
    x.hits = tallix_register_counter(m, "hits");
    x.users = tallix_register_hll(m, "users", 10);
    x.lat = tallix_register_hist(m, "lat", 1, 10000, 1);
    x.web = create_cube(m, "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    x.top = create_cube(m, "top", SAMPLING_MODE_TOPK, kTopK);
    EXPECT_EQ(TX_OK, tallix_cube_set_primary_metric(m, x.top, x.hits));
    return x;
}

// The ids the master gives the cube and metric it gains halfway.
constexpr int kApiCube = 2;
constexpr int kErrorsMetric = 4;

// Writer w's j-th event, recorded into t (every call must succeed).
void record(tallix* t, const ids& x, size_t w, size_t j) {
    const uint64_t r = splitmix(uint64_t(w) << 32 | j);
    const cell c = cell_of(static_cast<long long>(r % 7));
    EXPECT_EQ(TX_OK, incr(t, x.web, x.req, c, 1));
    EXPECT_EQ(TX_OK, hll_add(t, x.web, x.users, c, numbered("user-", static_cast<long long>((r >> 8) % 300))));
    EXPECT_EQ(TX_OK, hist(t, x.web, x.lat, c, 1 + static_cast<int64_t>((r >> 20) % 10000)));
    const std::string name = numbered("n", static_cast<long long>((r >> 40) % 20));
    const cell n = named_cell(name.c_str());
    EXPECT_EQ(TX_OK, incr(t, x.top, x.hits, n, 1 + static_cast<int64_t>((r >> 50) % 5)));
    EXPECT_EQ(TX_OK, incr(t, x.top, x.req, n, 1));
}

struct writer_result {
    size_t events = 0;      // events recorded: 0 to events - 1
    int64_t api_ok = 0;     // increments of the cube the master gained that succeeded
    size_t sections = 0;
};

}  // namespace

TEST(RecorderThreads, EveryEventIsMergedOnceWhileTheReaderSwapsAThousandTimes) {
    instance_ptr master = make_instance();
    ids x = declare(master.get());
    ASSERT_EQ(1, x.top);
    recorder_ptr rec(tallix_recorder_new(master.get(), kWriters));
    ASSERT_NE(nullptr, rec);
    instance_ptr aggregate = fork_of(master);

    std::atomic<bool> stop{false};
    std::atomic<size_t> swaps_done{0};
    std::vector<std::atomic<size_t>> progress(kWriters);  // sections closed, for the reader's pace
    std::vector<writer_result> results(kWriters);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            writer_result& out = results[w];
            bool api_seen = false;
            const cell shard = {{int_tag("shard", static_cast<long long>(w))}};
            while (!stop.load(std::memory_order_relaxed)) {
                tallix* t = tallix_recorder_writer_begin(rec.get(), w);
                if (t == nullptr) {
                    ADD_FAILURE() << "writer " << w << " got no replica";
                    return;
                }
                // One to three events a section, so that swaps meet open
                // sections, spread over the swaps.
                const size_t budget = (swaps_done.load(std::memory_order_relaxed) + 1) * kEventsPerSwap;
                for (size_t k = 0; k <= out.sections % 3 && out.events < budget; ++k)
                    record(t, x, w, out.events++);
                // The cube the master gains halfway: refused until a swap brings
                // it, then taken by every later section.
                const int rc = incr(t, kApiCube, kErrorsMetric, shard, 1);
                if (rc == TX_OK) {
                    ++out.api_ok;
                    api_seen = true;
                } else {
                    EXPECT_FALSE(api_seen) << "writer " << w << " lost the new cube";
                    EXPECT_EQ(TX_ERR_INVALID_CUBE_ID, rc);
                }
                EXPECT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), w));
                ++out.sections;
                progress[w].store(out.sections, std::memory_order_release);
                if (out.events >= budget) std::this_thread::sleep_for(std::chrono::microseconds(20));  // ahead
            }
        });
    }

    std::vector<size_t> seen(kWriters, 0);
    for (int s = 0; s < kSwaps; ++s) {
        // Every writer closes a section between two swaps.
        for (size_t w = 0; w < kWriters; ++w) {
            while (progress[w].load(std::memory_order_acquire) == seen[w]) std::this_thread::yield();
            seen[w] = progress[w].load(std::memory_order_acquire);
        }
        if (s == kChangeAt) {
            x.api = create_cube(master.get(), "api", SAMPLING_MODE_COMPREHENSIVE, 0);
            x.errors = tallix_register_counter(master.get(), "errors");
            ASSERT_EQ(kApiCube, x.api);
            ASSERT_EQ(kErrorsMetric, x.errors);
        }
        ASSERT_EQ(TX_OK, tallix_recorder_swap(rec.get(), aggregate.get())) << "swap " << s;
        swaps_done.store(size_t(s) + 1, std::memory_order_relaxed);
    }
    stop.store(true);
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(TX_OK, tallix_recorder_swap(rec.get(), aggregate.get()));  // what the last sections recorded

    // One instance that recorded every writer's events.
    instance_ptr whole = fork_of(master);
    size_t events = 0;
    for (size_t w = 0; w < kWriters; ++w) {
        for (size_t j = 0; j < results[w].events; ++j) record(whole.get(), x, w, j);
        events += results[w].events;
        EXPECT_GT(results[w].events, 0u);
    }
    const cube_values web = values_of(whole.get(), x.web);
    EXPECT_EQ(7u, web.size());
    EXPECT_EQ(web, values_of(aggregate.get(), find_cube(aggregate.get(), "web")));
    const cube_values top = values_of(whole.get(), x.top);
    EXPECT_EQ(20u, top.size());
    EXPECT_EQ(top, values_of(aggregate.get(), find_cube(aggregate.get(), "top")));

    const int api = find_cube(aggregate.get(), "api");
    ASSERT_GE(api, 0);
    for (size_t w = 0; w < kWriters; ++w) {
        EXPECT_GT(results[w].api_ok, 0) << "writer " << w;
        const cell shard = {{int_tag("shard", static_cast<long long>(w))}};
        EXPECT_EQ(results[w].api_ok, counter(aggregate.get(), api, kErrorsMetric, shard).value_or(-1)) << w;
    }
    EXPECT_STREQ("errors", tallix_get_metric_name(aggregate.get(), kErrorsMetric));

    size_t sections = 0;
    for (const writer_result& r : results) sections += r.sections;
    figures::report("recorder swaps with writers recording", kSwaps);
    figures::report("recorder events checked exactly", static_cast<long long>(events));
    figures::report("recorder sections", static_cast<long long>(sections));
}

TEST(RecorderThreads, ASwapWaitsForAnOpenSectionAndASecondSwapIsRefusedMeanwhile) {
    instance_ptr master = make_instance();
    const int hits = tallix_register_counter(master.get(), "hits");
    const int web = create_cube(master.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    recorder_ptr rec(tallix_recorder_new(master.get(), 2));
    ASSERT_NE(nullptr, rec);
    instance_ptr aggregate = fork_of(master);
    instance_ptr other = fork_of(master);

    // Writer 0 opens a section and records; the swap must wait for it.
    tallix* open = tallix_recorder_writer_begin(rec.get(), 0);
    ASSERT_NE(nullptr, open);
    ASSERT_EQ(TX_OK, incr(open, web, hits, cell_of(1), 5));
    tallix* before = tallix_recorder_writer_begin(rec.get(), 1);
    ASSERT_NE(nullptr, before);
    ASSERT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), 1));
    std::atomic<int> first{1};
    std::thread reader([&] { first.store(tallix_recorder_swap(rec.get(), aggregate.get())); });

    // Writer 1 sees the swap begin: its live replica changes.
    // (No ASSERT while the reader runs: the test must reach its join.)
    for (;;) {
        tallix* now = tallix_recorder_writer_begin(rec.get(), 1);
        EXPECT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), 1));
        if (now != before) break;
        std::this_thread::yield();
    }
    // The first swap is now waiting for writer 0, which records on.
    EXPECT_EQ(TX_ERR_BUSY, tallix_recorder_swap(rec.get(), other.get()));
    EXPECT_EQ(1, first.load());
    EXPECT_EQ(TX_OK, incr(open, web, hits, cell_of(1), 2));
    EXPECT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), 0));
    reader.join();
    EXPECT_EQ(TX_OK, first.load());
    EXPECT_EQ(7, counter(aggregate.get(), web, hits, cell_of(1)).value_or(-1));
    EXPECT_FALSE(counter(other.get(), web, hits, cell_of(1)).has_value());
    // The refused swap changed nothing: the next one runs.
    EXPECT_EQ(TX_OK, tallix_recorder_swap(rec.get(), other.get()));
}
