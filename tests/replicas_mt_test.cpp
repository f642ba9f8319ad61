// The pattern replicas serve: a master declares the layout, worker threads
// record into their own forks, and the forks are merged into an aggregate
// that must equal one instance that recorded everything. Then the master
// changes its layout, the workers calibrate, record again and are merged again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "replicas_util.h"

using namespace replicas;

namespace {

constexpr int kThreads = 4;
constexpr int kEvents = 12000;
constexpr size_t kTopK = 8;
const char* const kHeavy[] = {"h0", "h1", "h2", "h3"};

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One event of the stream; `phase` 1 before the layout change, 2 after.
struct event {
    uint64_t r;
    int owner;  // the worker that records it
    long long endpoint;
    std::string user;
    int64_t latency;
    int64_t bytes;
    long long shard;
    bool heavy;
    std::string top_name;

    // `period` tells apart the streams of several periods of one phase.
    event(int phase, int i, int period = 0) {
        r = splitmix(static_cast<uint64_t>(period) << 40 | static_cast<uint64_t>(phase) << 32 |
                     static_cast<uint64_t>(i));
        owner = static_cast<int>((r >> 58) % kThreads);
        endpoint = static_cast<long long>(r % 17);
        user = numbered("user-", (r >> 8) % 400);
        latency = 1 + static_cast<int64_t>((r >> 20) % 200000);
        bytes = static_cast<int64_t>((r >> 40) % 1500);
        shard = static_cast<long long>((r >> 12) % 5);
        heavy = (r >> 50) % 8 == 0;
        top_name = heavy ? kHeavy[(r >> 44) % 4] : numbered("light-", (r >> 36) % 24);
        if (i < 4 * kThreads) {
            // Every worker meets every heavy cell first, before light cells churn.
            owner = i % kThreads;
            heavy = true;
            top_name = kHeavy[i / kThreads];
        }
    }
    int64_t top_weight() const { return heavy ? 1000 : 1; }
};

struct ids {
    int req, bytes, users, lat, hits, errors = -1;
    int web, db, top, api = -1;
};

// The master layout before the change.
ids declare(tallix* m) {
    ids x{};
    x.req = tallix_register_counter(m, "req");
    x.bytes = tallix_register_counter(m, "bytes");
    x.users = tallix_register_hll(m, "users", 12);
    x.lat = tallix_register_hist(m, "lat", 1, 10000000, 3);
    x.hits = tallix_register_counter(m, "hits");
    x.web = create_cube(m, "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    x.db = create_cube(m, "db", SAMPLING_MODE_COMPREHENSIVE, 0);
    x.top = create_cube(m, "top", SAMPLING_MODE_TOPK, kTopK);
    EXPECT_EQ(TX_OK, tallix_cube_set_primary_metric(m, x.top, x.hits));
    return x;
}

// Records one event; every call must succeed (the top-K cube keeps the heavy
// cells, which are all a test reads back from it).
void record(tallix* t, const ids& x, const event& e, int phase) {
    cell c = cell_of(e.endpoint);
    EXPECT_EQ(TX_OK, incr(t, x.web, x.req, c, 1));
    EXPECT_EQ(TX_OK, incr(t, x.web, x.bytes, c, e.bytes));
    EXPECT_EQ(TX_OK, hll_add(t, x.web, x.users, c, e.user));
    EXPECT_EQ(TX_OK, hist(t, x.web, x.lat, c, e.latency));
    cell s = {{int_tag("shard", e.shard)}};
    if (phase == 1) {
        EXPECT_EQ(TX_OK, incr(t, x.db, x.req, s, 1));
        EXPECT_EQ(TX_OK, hist(t, x.db, x.lat, s, e.latency / 3 + 1));
    } else {
        EXPECT_EQ(TX_OK, incr(t, x.api, x.errors, s, static_cast<int64_t>(e.r % 3)));
        EXPECT_EQ(TX_OK, hll_add(t, x.api, x.users, s, e.user));
        EXPECT_EQ(TX_OK, incr(t, x.web, x.errors, c, 1));
    }
    cell n = named_cell(e.top_name.c_str());
    int rc = incr(t, x.top, x.hits, n, e.top_weight());
    if (e.heavy) {
        EXPECT_EQ(TX_OK, rc) << e.top_name;
        EXPECT_EQ(TX_OK, incr(t, x.top, x.req, n, 1));
    }
}

// Each worker calibrates its replica against the (untouched) master and
// records its share of the phase.
void run_workers(const tallix* master, std::vector<instance_ptr>& replicas, const ids& x, int phase) {
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            tallix* r = replicas[w].get();
            EXPECT_EQ(TX_OK, tallix_calibrate(master, r));
            for (int i = 0; i < kEvents; ++i) {
                event e(phase, i);
                if (e.owner == w) record(r, x, e, phase);
            }
        });
    }
    for (std::thread& t : workers) t.join();
}

struct heavy_totals {
    std::map<std::string, int64_t> hits, req;
    void add(const event& e) {
        if (!e.heavy) return;
        hits[e.top_name] += e.top_weight();
        req[e.top_name] += 1;
    }
};

void expect_heavy_cells(const tallix* agg, const ids& x, const heavy_totals& want) {
    EXPECT_LE(n_cells(agg, x.top), kTopK);
    for (const auto& [name, total] : want.hits) {
        EXPECT_EQ(total, counter(agg, x.top, x.hits, named_cell(name.c_str()))) << name;
        EXPECT_EQ(want.req.at(name), counter(agg, x.top, x.req, named_cell(name.c_str()))) << name;
    }
}

instance_ptr merge_all(const tallix* master, const std::vector<instance_ptr>& replicas) {
    instance_ptr agg(tallix_fork(master));
    for (const instance_ptr& r : replicas) EXPECT_EQ(TX_OK, tallix_merge(agg.get(), r.get()));
    return agg;
}

}  // namespace

TEST(ReplicasThreads, MergedForksEqualOneInstanceAcrossALayoutChange) {
    instance_ptr master = make_instance();
    ids x = declare(master.get());
    ASSERT_GE(x.top, 0);

    std::vector<instance_ptr> replicas;
    for (int w = 0; w < kThreads; ++w) replicas.push_back(fork_of(master));
    instance_ptr whole = fork_of(master);
    heavy_totals heavy;

    // Phase 1.
    run_workers(master.get(), replicas, x, 1);
    for (int i = 0; i < kEvents; ++i) {
        event e(1, i);
        record(whole.get(), x, e, 1);
        heavy.add(e);
    }
    instance_ptr agg = merge_all(master.get(), replicas);
    EXPECT_EQ(cubes(whole.get()), cubes(agg.get()));
    for (int c : {x.web, x.db}) {
        cube_values want = values_of(whole.get(), c);
        EXPECT_EQ(want.size(), c == x.web ? 17u : 5u);
        EXPECT_EQ(want, values_of(agg.get(), c)) << "cube " << c;
    }
    expect_heavy_cells(agg.get(), x, heavy);

    // The master replaces "db" by "api" (same slot) and registers "errors".
    ASSERT_EQ(TX_OK, tallix_destroy_cube(master.get(), x.db));
    x.api = create_cube(master.get(), "api", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(x.db, x.api);
    x.errors = tallix_register_counter(master.get(), "errors");
    ASSERT_EQ(TX_OK, tallix_calibrate(master.get(), whole.get()));

    // Phase 2: the replicas keep "web" and "top" and start "api" empty.
    run_workers(master.get(), replicas, x, 2);
    for (int i = 0; i < kEvents; ++i) {
        event e(2, i);
        record(whole.get(), x, e, 2);
        heavy.add(e);
    }
    for (const instance_ptr& r : replicas)
        EXPECT_EQ(tallix_get_cube_version(master.get(), x.api), tallix_get_cube_version(r.get(), x.api));
    instance_ptr agg2 = merge_all(master.get(), replicas);
    EXPECT_EQ((std::vector<int>{x.web, x.api, x.top}), cubes(agg2.get()));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(agg2.get(), "db"));
    for (int c : {x.web, x.api}) {
        cube_values want = values_of(whole.get(), c);
        EXPECT_EQ(want.size(), c == x.web ? 17u : 5u);
        EXPECT_EQ(want, values_of(agg2.get(), c)) << "cube " << c;
    }
    // Phase 1 is still in "web": its request counts cover both phases.
    int64_t total_req = 0;
    for (long long ep = 0; ep < 17; ++ep) total_req += counter(agg2.get(), x.web, x.req, cell_of(ep)).value_or(0);
    EXPECT_EQ(2 * kEvents, total_req);
    expect_heavy_cells(agg2.get(), x, heavy);
}

namespace {

struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};

// Sum of "req_delta" over the objects of the "web" cube, and whether the
// export started its deltas afresh (timestamp_ms_delta equal to timestamp_ms).
struct web_deltas {
    int64_t req_delta = 0;
    bool fresh = false;
    size_t objects = 0;
};

web_deltas read_web_deltas(const char* text) {
    web_deltas out;
    if (text == nullptr) return out;
    for (const nlohmann::json& o : nlohmann::json::parse(text)) {
        ++out.objects;
        out.fresh = o["timestamp_ms_delta"] == o["timestamp_ms"];
        if (o["tags"]["cube"] == "web") out.req_delta += o["fields"]["req_delta"].get<int64_t>();
    }
    return out;
}

}  // namespace

TEST(ReplicasThreads, PeriodsOfRecordingWhileTheMainThreadExportsAndChangesTheLayout) {
    // Each period the workers record into their own replicas while the main
    // thread exports the aggregate of the periods before and changes the
    // master's layout; between periods the main thread merges the replicas
    // into the aggregate, calibrates replicas and aggregate against the
    // master, and resets the replicas. The aggregate must equal one instance
    // that recorded everything, and the exported deltas each period's events.
    constexpr int kPeriods = 6;
    constexpr int kChangeAfter = 3;  // "db" becomes "api" and "errors" appears after this period
    constexpr int kPeriodEvents = kEvents / 2;
    instance_ptr master = make_instance();
    ids x = declare(master.get());
    ASSERT_GE(x.top, 0);
    std::vector<instance_ptr> replicas;
    for (int w = 0; w < kThreads; ++w) replicas.push_back(fork_of(master));
    instance_ptr aggregate = fork_of(master);
    instance_ptr whole = fork_of(master);
    std::unique_ptr<tallix_json_exporter, exporter_deleter> exporter(tallix_json_exporter_new());
    tallix_json_exporter_enable_delta(exporter.get());
    heavy_totals heavy;
    int64_t web_requests = 0;  // in the aggregate so far

    for (int period = 1; period <= kPeriods; ++period) {
        const int phase = period <= kChangeAfter ? 1 : 2;
        std::vector<std::thread> workers;
        for (int w = 0; w < kThreads; ++w) {
            workers.emplace_back([&, w] {
                tallix* r = replicas[size_t(w)].get();
                for (int i = 0; i < kPeriodEvents; ++i) {
                    event e(phase, i, period);
                    if (e.owner == w) record(r, x, e, phase);
                }
            });
        }
        // Meanwhile: the export of what the aggregate holds so far, the
        // reference instance, and the next period's layout.
        if (period > 1) {
            test::c_text text(tallix_json_exporter_export(exporter.get(), aggregate.get(), timeval{period, 0}));
            const web_deltas d = read_web_deltas(text.get());
            EXPECT_GT(d.objects, 0u) << "period " << period;
            EXPECT_EQ(d.req_delta, d.fresh ? web_requests : kPeriodEvents) << "period " << period;
        }
        for (int i = 0; i < kPeriodEvents; ++i) {
            event e(phase, i, period);
            record(whole.get(), x, e, phase);
            heavy.add(e);
        }
        ids next = x;
        if (period == kChangeAfter) {
            EXPECT_EQ(TX_OK, tallix_destroy_cube(master.get(), x.db));
            next.api = create_cube(master.get(), "api", SAMPLING_MODE_COMPREHENSIVE, 0);
            EXPECT_EQ(x.db, next.api);
            next.errors = tallix_register_counter(master.get(), "errors");
        }
        for (std::thread& t : workers) t.join();

        // Between periods.
        for (const instance_ptr& r : replicas) ASSERT_EQ(TX_OK, tallix_merge(aggregate.get(), r.get()));
        web_requests += kPeriodEvents;
        x = next;
        for (const instance_ptr& r : replicas) {
            ASSERT_EQ(TX_OK, tallix_calibrate(master.get(), r.get()));
            tallix_reset(r.get());
        }
        ASSERT_EQ(TX_OK, tallix_calibrate(master.get(), aggregate.get()));
        ASSERT_EQ(TX_OK, tallix_calibrate(master.get(), whole.get()));

        EXPECT_EQ(cubes(whole.get()), cubes(aggregate.get())) << "period " << period;
        for (int c : {x.web, phase == 1 && period < kChangeAfter ? x.db : x.api}) {
            cube_values want = values_of(whole.get(), c);
            EXPECT_EQ(want, values_of(aggregate.get(), c)) << "period " << period << ", cube " << c;
        }
        expect_heavy_cells(aggregate.get(), x, heavy);
    }
    test::c_text last(tallix_json_exporter_export(exporter.get(), aggregate.get(), timeval{kPeriods + 1, 0}));
    EXPECT_EQ(read_web_deltas(last.get()).req_delta, kPeriodEvents);
}
