// Allocations of the interval recorder, each made to fail in turn: creation
// gives null and leaks nothing; a swap reports the failure, counts nothing
// twice, and leaves every replica recording, the next swaps exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "alloc_hooks.h"
#include "replicas_util.h"

using namespace replicas;

namespace {

struct recorder_deleter {
    void operator()(tallix_recorder* r) const { tallix_recorder_free(r); }
};
using recorder_ptr = std::unique_ptr<tallix_recorder, recorder_deleter>;

constexpr size_t kWriters = 2;

struct setup {
    instance_ptr master = make_instance();
    int hits = tallix_register_counter(master.get(), "hits");
    int lat = tallix_register_hist(master.get(), "lat", 1, 100000, 2);
    int web = create_cube(master.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    recorder_ptr rec{tallix_recorder_new(master.get(), kWriters)};
    instance_ptr aggregate = fork_of(master);

    // One interval: writer w adds to cells 3w .. 3w + 4 (cells 3 and 4 shared).
    // Returns what it added per cell: hits, and values recorded into lat.
    std::map<long long, std::pair<int64_t, int64_t>> record(int64_t scale) {
        std::map<long long, std::pair<int64_t, int64_t>> added;
        for (size_t w = 0; w < kWriters; ++w) {
            tallix* t = tallix_recorder_writer_begin(rec.get(), w);
            EXPECT_NE(nullptr, t);
            if (t == nullptr) return added;
            for (long long e = 3 * static_cast<long long>(w); e < 3 * static_cast<long long>(w) + 5; ++e) {
                EXPECT_EQ(TX_OK, incr(t, web, hits, cell_of(e), scale * (e + 1)));
                EXPECT_EQ(TX_OK, hist(t, web, lat, cell_of(e), 10 * (e + 1)));
                added[e].first += scale * (e + 1);
                added[e].second += 1;
            }
            EXPECT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), w));
        }
        return added;
    }

    std::pair<int64_t, int64_t> held(long long e) const {
        return {counter(aggregate.get(), web, hits, cell_of(e)).value_or(0),
                std::max<int64_t>(0, hist_total(aggregate.get(), web, lat, cell_of(e)))};
    }
};

}  // namespace

TEST(RecorderAllocations, CreationGivesNullAndLeaksNothing) {
    setup s;
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        tallix_recorder* r = tallix_recorder_new(s.master.get(), 3);
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(3u, tallix_recorder_writers(r));
            tallix_recorder_free(r);
            break;
        }
        EXPECT_EQ(nullptr, r) << "allocation " << n;
    }
}

TEST(RecorderAllocations, AFailedSwapCountsNothingTwiceAndTheNextSwapsAreExact) {
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        setup s;
        ASSERT_NE(nullptr, s.rec);
        // A cube the swap's calibration must bring to the replicas.
        ASSERT_GE(create_cube(s.master.get(), "db", SAMPLING_MODE_COMPREHENSIVE, 0), 0);
        const auto first = s.record(1);
        alloc_hooks::arm(n);
        const int rc = tallix_recorder_swap(s.rec.get(), s.aggregate.get());
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_EQ(TX_OK, rc);
            for (const auto& [e, want] : first) EXPECT_EQ(want, s.held(e)) << "cell " << e;
            break;
        }
        ASSERT_EQ(TX_ERR_FAILED, rc);
        // What the aggregate holds of the interval is at most what was recorded.
        std::map<long long, std::pair<int64_t, int64_t>> partial;
        for (const auto& [e, want] : first) {
            partial[e] = s.held(e);
            EXPECT_LE(partial[e].first, want.first) << "cell " << e;
            EXPECT_LE(partial[e].second, want.second) << "cell " << e;
        }
        // Recording goes on, and the next swap takes exactly the next interval.
        const auto second = s.record(1000);
        ASSERT_EQ(TX_OK, tallix_recorder_swap(s.rec.get(), s.aggregate.get()));
        for (const auto& [e, want] : second) {
            EXPECT_EQ(partial[e].first + want.first, s.held(e).first) << "cell " << e;
            EXPECT_EQ(partial[e].second + want.second, s.held(e).second) << "cell " << e;
        }
        // By now every writer's live replica has the master's layout.
        for (size_t w = 0; w < kWriters; ++w) {
            tallix* t = tallix_recorder_writer_begin(s.rec.get(), w);
            ASSERT_NE(nullptr, t);
            EXPECT_GE(find_cube(t, "db"), 0) << "writer " << w;
            EXPECT_EQ(TX_OK, tallix_recorder_writer_end(s.rec.get(), w));
        }
    }
    EXPECT_GT(n, 1) << "the swap allocated nothing";
}
