// A long run of the replica pattern on a realistic layout: each period the
// forks record their share of the traffic, the aggregate merges them and is
// exported with deltas, and the forks are reset; now and then the aggregate
// is reset too. Resets keep memory for cells that come back, so once every
// cell has been seen the memory in use stays where it is, period after
// period: with every sketch and histogram in its dense form it must be the
// same after period 10 as after the last one, to the byte; with compact
// sketches and histograms, whose memory follows what they hold, it stays
// below that, and where the aggregate has just been reset (no cell holds a
// sketch or a histogram) it is that of the dense run. The memory in use is
// what the library keeps: the live
// blocks of operator new and of HdrHistogram, counted by the allocation
// hooks. The exported deltas must add up to each period's traffic.
//
// TALLIX_SOAK_PERIODS sets the number of periods (at least 10; 1000 when unset).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_hooks.h"
#include "metrics/histogram_compact.h"
#include "metrics/st_hyperloglog.h"
#include "replicas_util.h"
#include "support/figures.h"

using namespace replicas;

namespace {

constexpr int kForks = 4;
constexpr int kEndpoints = 12;
constexpr int kStatuses = 4;
constexpr int kTables = 6;
constexpr int kOps = 3;
constexpr int kClientPool = 200;
constexpr int kClientWindow = 40;  // clients seen per period: a window that moves on
constexpr int kClientStep = 20;    // so that by period 10 every client has been seen
constexpr size_t kTopK = 16;
// The aggregate is reset after periods 9, 19, 29, ...: period 10 and period
// 1000 are both the first of a run, so the aggregate and the exporter's
// history hold the cells of one period at both points.
constexpr int kAggregateResetEvery = 10;

int periods_to_run() {
    const char* env = std::getenv("TALLIX_SOAK_PERIODS");
    return env != nullptr && *env != '\0' ? std::atoi(env) : 1000;
}

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct layout {
    int req, bytes, errors, hits, users, latency;
    int http, db, clients, top;
};

layout declare(tallix* m) {
    layout x{};
    x.req = tallix_register_counter(m, "req");
    x.bytes = tallix_register_counter(m, "bytes");
    x.errors = tallix_register_counter(m, "errors");
    x.hits = tallix_register_counter(m, "hits");
    x.users = tallix_register_hll(m, "users", 12);
    x.latency = tallix_register_hist(m, "latency_us", 1, 1000000, 2);
    tallix_tag api[2] = {str_tag("service", "api"), str_tag("zone", "eu-1")};
    x.http = tallix_create_cube(m, api, 2, SAMPLING_MODE_COMPREHENSIVE, 0);
    tallix_tag db = str_tag("service", "db");
    x.db = tallix_create_cube(m, &db, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    tallix_tag clients = str_tag("service", "clients");
    x.clients = tallix_create_cube(m, &clients, 1, SAMPLING_MODE_COMPREHENSIVE, 1000);
    tallix_tag top = str_tag("service", "top-paths");
    x.top = tallix_create_cube(m, &top, 1, SAMPLING_MODE_TOPK, kTopK);
    EXPECT_EQ(TX_OK, tallix_cube_set_primary_metric(m, x.top, x.hits));
    return x;
}

// prefix followed by n in four digits: names of one kind all have one length.
std::string fixed(const char* prefix, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, n);
    return buf;
}

// One period of traffic; returns the number of http requests recorded.
// Every cell of the fixed cubes gets traffic each period, always from the
// same fork (traffic is sharded by cell), so that each fork's cells are the
// same from period to period; the clients move on through their pool.
int64_t record_period(std::vector<instance_ptr>& forks, const layout& x, int period) {
    int64_t http_requests = 0;
    const char* statuses[kStatuses] = {"200", "301", "404", "500"};
    for (int ep = 0; ep < kEndpoints; ++ep) {
        for (int st = 0; st < kStatuses; ++st) {
            const int cell_no = ep * kStatuses + st;
            tallix* f = forks[size_t(cell_no % kForks)].get();
            const uint64_t r = splitmix(uint64_t(period) << 20 | uint64_t(cell_no));
            const int n = 1 + int(r % 40);
            const std::string endpoint = fixed("/v1/e", ep);
            tallix_tag tags[2] = {str_tag("endpoint", endpoint.c_str()), str_tag("status", statuses[st])};
            for (int i = 0; i < n; ++i) {
                const uint64_t e = splitmix(r + uint64_t(i));
                EXPECT_EQ(TX_OK, tallix_counter_incrby(f, x.http, x.req, tags, 2, 1));
                EXPECT_EQ(TX_OK, tallix_counter_incrby(f, x.http, x.bytes, tags, 2, int64_t(e % 20000)));
                const std::string user = numbered("user-", int64_t(e % 5000));
                EXPECT_EQ(TX_OK, tallix_hll_add(f, x.http, x.users, tags, 2, user.data(), user.size()));
                EXPECT_EQ(TX_OK, tallix_hist_record(f, x.http, x.latency, tags, 2, int64_t(50 + e % 200000)));
                if (st == 3) {
                    EXPECT_EQ(TX_OK, tallix_counter_incrby(f, x.http, x.errors, tags, 2, 1));
                }
                // The paths behind the endpoints: a few heavy, many light.
                const bool heavy = e % 5 != 0;
                const std::string name = heavy ? fixed("/heavy/", int(e % 8)) : fixed("/light/", int(e % 900));
                tallix_tag path = str_tag("path", name.c_str());
                const int rc = tallix_counter_incrby(f, x.top, x.hits, &path, 1, heavy ? 50 : 1);
                EXPECT_TRUE(rc == TX_OK || (!heavy && rc == TX_ERR_FAILED)) << rc;
            }
            http_requests += n;
        }
    }
    for (int t = 0; t < kTables; ++t) {
        for (int op = 0; op < kOps; ++op) {
            const int cell_no = t * kOps + op;
            tallix* f = forks[size_t(cell_no % kForks)].get();
            tallix_tag tags[2] = {int_tag("table", t), int_tag("op", op)};
            EXPECT_EQ(TX_OK, tallix_counter_incrby(f, x.db, x.req, tags, 2, 3));
            EXPECT_EQ(TX_OK, tallix_hist_record(f, x.db, x.latency, tags, 2, 100 + t * 10 + op));
        }
    }
    for (int k = 0; k < kClientWindow; ++k) {
        const int client = (period * kClientStep + k) % kClientPool;
        tallix* f = forks[size_t(client % kForks)].get();
        const std::string name = fixed("c-", client);
        tallix_tag tag = str_tag("client", name.c_str());
        EXPECT_EQ(TX_OK, tallix_counter_incrby(f, x.clients, x.req, &tag, 1, 1));
        EXPECT_EQ(TX_OK, tallix_hll_add(f, x.clients, x.users, &tag, 1, &period, sizeof period));
    }
    return http_requests;
}

struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};

// The integer after `key` (a quoted name followed by a colon) in text, or -1.
int64_t int_after(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return -1;
    return std::strtoll(text.data() + at + key.size(), nullptr, 10);
}

// What one export tells about the http cube and the clients.
struct export_summary {
    size_t http_cells = 0, http_cells_complete = 0, client_cells = 0;
    int64_t req = 0, req_delta = 0;
};

// Walks the objects of an export text (blobs are Base64: no quote, brace or
// colon inside them, so the field names below cannot be met by accident).
export_summary summarise(std::string_view text) {
    export_summary out;
    const std::string_view start = R"({"name":"soak","tags":{)";
    for (size_t at = text.find(start); at != std::string_view::npos;) {
        const size_t next = text.find(start, at + 1);
        const std::string_view object = text.substr(at, next == std::string_view::npos ? text.npos : next - at);
        if (object.find(R"("service":"api")") != std::string_view::npos) {
            ++out.http_cells;
            out.req += int_after(object, R"("req":)");
            out.req_delta += int_after(object, R"("req_delta":)");
            if (object.find(R"("users":")") != std::string_view::npos &&
                object.find(R"("latency_us":"HIST)") != std::string_view::npos &&
                object.find(R"("host":"soak-1")") != std::string_view::npos)
                ++out.http_cells_complete;
        } else if (object.find(R"("service":"clients")") != std::string_view::npos) {
            ++out.client_cells;
        }
        at = next;
    }
    return out;
}

// The master, its forks, the aggregate and its exporter, and one period of
// their life at a time.
struct soak {
    instance_ptr master = make_instance();
    layout x = declare(master.get());
    std::vector<instance_ptr> forks;
    instance_ptr aggregate;
    std::unique_ptr<tallix_json_exporter, exporter_deleter> exporter{tallix_json_exporter_new()};
    int64_t requests_since_reset = 0;
    int periods_since_reset = 0;

    soak() {
        for (int f = 0; f < kForks; ++f) forks.push_back(fork_of(master));
        aggregate = fork_of(master);
        tallix_json_exporter_set_name(exporter.get(), "soak");
        tallix_tag host = str_tag("host", "soak-1");
        tallix_json_exporter_set_global_tag(exporter.get(), &host, 1);
        tallix_json_exporter_enable_delta(exporter.get());
    }

    void run_period(int period) {
        for (instance_ptr& f : forks) ASSERT_EQ(TX_OK, tallix_calibrate(master.get(), f.get()));
        const int64_t requests = record_period(forks, x, period);
        requests_since_reset += requests;
        ++periods_since_reset;
        for (instance_ptr& f : forks) ASSERT_EQ(TX_OK, tallix_merge(aggregate.get(), f.get()));
        {
            test::c_text text(tallix_json_exporter_export(exporter.get(), aggregate.get(), timeval{period * 10, 0}));
            ASSERT_NE(text, nullptr) << "period " << period;
            const export_summary e = summarise(text.get());
            ASSERT_EQ(e.http_cells, size_t(kEndpoints * kStatuses)) << "period " << period;
            ASSERT_EQ(e.http_cells_complete, e.http_cells) << "period " << period;
            ASSERT_EQ(e.req_delta, requests) << "period " << period;
            ASSERT_EQ(e.req, requests_since_reset) << "period " << period;
            const int clients = std::min(kClientPool, kClientWindow + (periods_since_reset - 1) * kClientStep);
            ASSERT_EQ(e.client_cells, size_t(clients)) << "period " << period;
        }
        for (instance_ptr& f : forks) tallix_reset(f.get());
        if (period % kAggregateResetEvery == kAggregateResetEvery - 1) {
            tallix_reset(aggregate.get());
            requests_since_reset = 0;
            periods_since_reset = 0;
        }
    }
};

}  // namespace

// Live bytes after each period into bytes[period] (every cell has been
// seen from period 10 on).
void run_soak(int periods, std::vector<long long>& bytes) {
    std::srand(1);  // the same top-K decay draws in every run
    soak s;
    EXPECT_GE(s.x.top, 0);
    for (int period = 1; period <= periods; ++period) {
        s.run_period(period);
        if (::testing::Test::HasFatalFailure()) break;
        bytes[size_t(period)] = alloc_hooks::live_bytes();
    }
}

TEST(Soak, MemoryStaysPutAndDeltasAddUpOverManyPeriods) {
    const int periods = periods_to_run();
    ASSERT_GE(periods, 10) << "TALLIX_SOAK_PERIODS must be at least 10";
    // Both made before either run, so that both runs count both.
    std::vector<long long> dense(size_t(periods) + 1), compact(size_t(periods) + 1);
    // Sketches and histograms in their dense form take the same memory whatever they hold.
    tx::hll_set_start_dense(true);
    tx::histogram_cells_start_dense(true);
    run_soak(periods, dense);
    tx::hll_set_start_dense(false);
    tx::histogram_cells_start_dense(false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    figures::report("soak periods", periods);
    figures::report("soak live bytes after period 10", dense[10]);
    figures::report("soak live bytes after period " + std::to_string(periods), dense[size_t(periods)]);
    EXPECT_EQ(dense[10], dense[size_t(periods)]);

    // Compact sketches and histograms hold what the period brought: the
    // memory moves with the traffic, and never exceeds that of the dense
    // forms (equal only after a period that leaves no sketch at all).
    run_soak(periods, compact);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    figures::report("soak live bytes after period " + std::to_string(periods) + ", compact sketches",
                    compact[size_t(periods)]);
    for (int period = 10; period <= periods; ++period)
        ASSERT_LE(compact[size_t(period)], dense[size_t(period)]) << "period " << period;
    EXPECT_LT(compact[size_t(periods)], dense[size_t(periods)]);
    // Right after the aggregate's resets (periods 9, 19, 29, ...) no cell
    // holds a sketch or a histogram: compact cells leave nothing behind, the
    // memory is that of the dense run to the byte.
    for (int period = kAggregateResetEvery - 1; period <= periods; period += kAggregateResetEvery)
        ASSERT_EQ(compact[size_t(period)], dense[size_t(period)]) << "period " << period;
}
