// libtallix4 demo: the replica pattern, end to end, on a built-in workload.
//
// A master instance declares the layout once:
//   cube "service=web"                      one cell per endpoint: counters
//                                           requests, errors and bytes, the
//                                           distinct users (HyperLogLog) and
//                                           the latency in microseconds
//                                           (histogram)
//   cube "service=web, view=top_customers"  the 5 customers with the most
//                                           requests (top-K, ranked by the
//                                           requests counter), with their bytes
//
// Each round, 4 threads record their share of a generated request stream into
// their own fork of the master; the forks are merged into one aggregate, which
// is read back through the query API, checked against the workload and
// exported as JSON with delta output. The aggregate accumulates over the
// rounds, so the second export shows what the second round added.
//
// The workload is a pure function of (round, request number): no input, no
// files, no network, and every run prints the same.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/time.h>

#include <tallix/tallix.h>

namespace {

// ------------------------------------------------------------------ handles

struct instance_deleter {
    void operator()(tallix* t) const { tallix_free(t); }
};
using instance_ptr = std::unique_ptr<tallix, instance_deleter>;

struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};
using exporter_ptr = std::unique_ptr<tallix_json_exporter, exporter_deleter>;

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every call of the library reports failure with a negative code.
int check(int rc, const char* what) {
    if (rc < 0) throw failure(std::string(what) + " failed with code " + std::to_string(rc));
    return rc;
}

template <class T>
T* check_ptr(T* p, const char* what) {
    if (p == nullptr) throw failure(std::string(what) + " failed");
    return p;
}

// The cells of a cube, as the library hands them out.
class cell_list {
public:
    cell_list(const tallix* t, int cube) { tallix_get_cells_used_by_cube(t, cube, &cells_, &n_); }
    ~cell_list() { tallix_tag_list_arr_free(cells_, n_); }
    cell_list(const cell_list&) = delete;
    cell_list& operator=(const cell_list&) = delete;

    const tallix_tag_list* begin() const { return cells_; }
    const tallix_tag_list* end() const { return cells_ + n_; }
    size_t size() const { return n_; }

private:
    tallix_tag_list* cells_ = nullptr;
    size_t n_ = 0;
};

// The texts of one JSON export, one object per cell.
class json_objects {
public:
    json_objects(const tallix_json_exporter* e, const tallix* t, timeval ts) {
        tallix_json_exporter_export_array(e, t, ts, &texts_, &n_);
    }
    ~json_objects() {
        for (size_t i = 0; i < n_; ++i) std::free(texts_[i]);
        std::free(texts_);
    }
    json_objects(const json_objects&) = delete;
    json_objects& operator=(const json_objects&) = delete;

    const char* const* begin() const { return texts_; }
    const char* const* end() const { return texts_ + n_; }
    size_t size() const { return n_; }

private:
    char** texts_ = nullptr;
    size_t n_ = 0;
};

tallix_tag str_tag(const char* key, const char* value) {
    tallix_tag t{};
    t.key = key;
    t.type = TAG_CSTRING;
    t.value_str = value;
    return t;
}

// ----------------------------------------------------------------- workload

constexpr int kThreads = 4;
constexpr int kRounds = 2;
constexpr uint64_t kRequestsPerRound = 100000;
constexpr int kTopK = 5;
constexpr size_t kCustomers = 40;

struct endpoint_info {
    const char* path;
    int share_percent;     // of all requests
    int64_t base_latency;  // microseconds
};
constexpr std::array<endpoint_info, 4> kEndpoints{{
    {"/", 40, 2000}, {"/search", 30, 12000}, {"/cart", 20, 6000}, {"/login", 10, 25000}}};

// The users of a round: 5000 in the first, 7000 in the second, so the
// distinct count grows.
constexpr std::array<uint32_t, kRounds> kUsers{5000, 7000};

uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct request {
    size_t endpoint;
    bool error;
    uint32_t user;
    size_t customer;
    int64_t latency_us;
    int64_t bytes;
};

// Customers are drawn with Zipf weights 1/rank, so a few of them dominate.
class customer_table {
public:
    customer_table() {
        uint64_t total = 0;
        for (size_t r = 0; r < kCustomers; ++r) {
            char name[32];
            std::snprintf(name, sizeof name, "customer-%02zu", r + 1);
            names_.emplace_back(name);
            total += 1000000 / (r + 1);
            cumulative_.push_back(total);
        }
    }
    size_t draw(uint64_t h) const {
        const uint64_t x = h % cumulative_.back();
        return size_t(std::upper_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin());
    }
    const char* name(size_t c) const { return names_[c].c_str(); }

private:
    std::vector<std::string> names_;
    std::vector<uint64_t> cumulative_;
};

request make_request(const customer_table& customers, int round, uint64_t i) {
    const uint64_t h1 = mix((uint64_t(round) << 40) ^ i);
    const uint64_t h2 = mix(h1);
    const uint64_t h3 = mix(h2);
    request r{};

    int pick = int(h1 % 100);
    while (pick >= kEndpoints[r.endpoint].share_percent) pick -= kEndpoints[r.endpoint++].share_percent;

    r.error = (h1 >> 8) % 1000 < 10;  // 1 %
    r.user = uint32_t((h1 >> 24) % kUsers[round]);
    r.customer = customers.draw(h2);
    r.bytes = 200 + int64_t((h2 >> 32) % 16000);

    // An exponential tail over half the endpoint's base latency; 2 % of the
    // requests are eight times slower.
    const double u = double((h3 >> 11) + 1) * 0x1p-53;  // (0, 1]
    const int64_t base = kEndpoints[r.endpoint].base_latency;
    r.latency_us = base / 2 + int64_t(double(base) * -std::log(u) / 2);
    if ((h3 & 0xff) < 5) r.latency_us *= 8;
    return r;
}

// What the aggregate must hold, counted directly from the stream.
struct exact_counts {
    std::array<int64_t, kEndpoints.size()> requests{}, errors{}, bytes{};
    std::array<std::vector<bool>, kEndpoints.size()> users_seen;

    exact_counts() { users_seen.fill(std::vector<bool>(*std::max_element(kUsers.begin(), kUsers.end()))); }
    std::vector<int64_t> customer_requests = std::vector<int64_t>(kCustomers);

    void add(const request& r) {
        requests[r.endpoint] += 1;
        errors[r.endpoint] += r.error;
        bytes[r.endpoint] += r.bytes;
        users_seen[r.endpoint][r.user] = true;
        customer_requests[r.customer] += 1;
    }
    int64_t users(size_t endpoint) const {
        return std::count(users_seen[endpoint].begin(), users_seen[endpoint].end(), true);
    }
};

// -------------------------------------------------------------------- layout

struct layout {
    int web = -1, top = -1;                      // cubes
    int requests = -1, errors = -1, bytes = -1;  // counters
    int users = -1, latency = -1;                // HyperLogLog, histogram
};

layout declare(tallix* master) {
    layout l;
    const tallix_tag shared[2] = {str_tag("service", "web"), str_tag("view", "top_customers")};
    l.web = check(tallix_create_cube(master, shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0), "creating the web cube");
    l.top = check(tallix_create_cube(master, shared, 2, SAMPLING_MODE_TOPK, kTopK), "creating the top-K cube");
    l.requests = check(tallix_register_counter(master, "requests"), "registering requests");
    l.errors = check(tallix_register_counter(master, "errors"), "registering errors");
    l.bytes = check(tallix_register_counter(master, "bytes"), "registering bytes");
    l.users = check(tallix_register_hll(master, "users", 14), "registering users");
    l.latency = check(tallix_register_hist(master, "latency_us", 1, 60000000, 3), "registering latency_us");
    check(tallix_cube_set_primary_metric(master, l.top, l.requests), "choosing the primary metric");
    return l;
}

// ----------------------------------------------------------------- recording

struct share_result {
    uint64_t refused = 0;  // top-K recordings of customers outside the top K
    std::string error;
};

void record(tallix* t, const layout& l, const customer_table& customers, const request& r,
            share_result& out) {
    const tallix_tag cell = str_tag("endpoint", kEndpoints[r.endpoint].path);
    check(tallix_counter_incrby(t, l.web, l.requests, &cell, 1, 1), "counting a request");
    if (r.error) check(tallix_counter_incrby(t, l.web, l.errors, &cell, 1, 1), "counting an error");
    check(tallix_counter_incrby(t, l.web, l.bytes, &cell, 1, r.bytes), "counting bytes");
    char user[16];
    const int len = std::snprintf(user, sizeof user, "u%05" PRIu32, r.user);
    check(tallix_hll_add(t, l.web, l.users, &cell, 1, user, size_t(len)), "adding a user");
    check(tallix_hist_record(t, l.web, l.latency, &cell, 1, r.latency_us), "recording a latency");

    // The primary counter decides whether the customer is in the top K; a
    // customer outside it is refused, which is the cube doing its job.
    const tallix_tag customer = str_tag("customer", customers.name(r.customer));
    const int rc = tallix_counter_incrby(t, l.top, l.requests, &customer, 1, 1);
    if (rc == TX_ERR_FAILED) {
        ++out.refused;
        return;
    }
    check(rc, "counting a customer's request");
    check(tallix_counter_incrby(t, l.top, l.bytes, &customer, 1, r.bytes), "counting a customer's bytes");
}

// One thread's share of a round, recorded into its own replica.
void record_share(tallix* replica, const layout& l, const customer_table& customers, int round,
                  uint64_t begin, uint64_t end, share_result& out) noexcept {
    try {
        for (uint64_t i = begin; i < end; ++i) record(replica, l, customers, make_request(customers, round, i), out);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
}

// ------------------------------------------------------------------- reading

int64_t counter(const tallix* t, int cube, int metric, const tallix_tag_list& cell, const char* what) {
    int64_t value = 0;
    check(tallix_counter_get(t, cube, metric, &cell, &value), what);
    return value;
}

int64_t check_value(int64_t v) {
    if (v < 0) throw failure("a histogram query failed with code " + std::to_string(v));
    return v;
}

void expect(bool ok, const std::string& what) {
    if (!ok) throw failure("the aggregate disagrees with the workload: " + what);
}

void show_endpoints(const tallix* agg, const layout& l, const exact_counts& exact) {
    std::printf("  %-9s %9s %7s %11s %15s %8s %8s\n", "endpoint", "requests", "errors", "bytes",
                "users (exact)", "p50 us", "p99 us");
    for (size_t e = 0; e < kEndpoints.size(); ++e) {
        tallix_tag tag = str_tag("endpoint", kEndpoints[e].path);
        const tallix_tag_list cell{&tag, 1};
        const int64_t requests = counter(agg, l.web, l.requests, cell, "reading requests");
        const int64_t errors = counter(agg, l.web, l.errors, cell, "reading errors");
        const int64_t bytes = counter(agg, l.web, l.bytes, cell, "reading bytes");
        double users = 0;
        check(tallix_hll_get(agg, l.web, l.users, &cell, &users), "reading users");
        const int64_t p50 = check_value(tallix_hist_value_at_percentile(agg, l.web, l.latency, &cell, 50.0));
        const int64_t p99 = check_value(tallix_hist_value_at_percentile(agg, l.web, l.latency, &cell, 99.0));

        const std::string path = kEndpoints[e].path;
        expect(requests == exact.requests[e], "requests of " + path);
        expect(errors == exact.errors[e], "errors of " + path);
        expect(bytes == exact.bytes[e], "bytes of " + path);
        const int64_t distinct = exact.users(e);
        expect(std::fabs(users - double(distinct)) <= 0.05 * double(distinct), "users of " + path);

        char estimate[32];
        std::snprintf(estimate, sizeof estimate, "%.0f (%" PRId64 ")", users, distinct);
        std::printf("  %-9s %9" PRId64 " %7" PRId64 " %11" PRId64 " %15s %8" PRId64 " %8" PRId64 "\n",
                    kEndpoints[e].path, requests, errors, bytes, estimate, p50, p99);
    }
}

void show_top_customers(const tallix* agg, const layout& l, const customer_table& customers,
                        const exact_counts& exact) {
    struct row {
        std::string customer;
        int64_t requests, bytes, exact;
    };
    std::vector<row> rows;
    const cell_list cells(agg, l.top);
    for (const tallix_tag_list& cell : cells) {
        if (cell.n_tag != 1 || cell.tag[0].type != TAG_CSTRING) throw failure("unexpected top-K cell");
        const std::string_view name = cell.tag[0].value_str;
        size_t c = 0;
        while (c < kCustomers && name != customers.name(c)) ++c;
        if (c == kCustomers) throw failure("unknown customer in the top-K cube");
        rows.push_back({std::string(name), counter(agg, l.top, l.requests, cell, "reading a customer's requests"),
                        counter(agg, l.top, l.bytes, cell, "reading a customer's bytes"),
                        exact.customer_requests[c]});
        // A customer's counter starts when the customer enters the top K.
        expect(rows.back().requests <= rows.back().exact, "requests of " + rows.back().customer);
    }
    if (rows.size() != size_t(kTopK)) throw failure("the top-K cube lists " + std::to_string(rows.size()) + " cells");
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.requests > b.requests; });

    std::printf("  top %d customers by requests (exact count of the stream in brackets):\n", kTopK);
    for (const row& r : rows)
        std::printf("    %-12s %7" PRId64 " (%" PRId64 ")  bytes %" PRId64 "\n", r.customer.c_str(), r.requests,
                    r.exact, r.bytes);
}

// Base64 blobs are long: keep the head of every long string value so that
// the objects stay readable, their counters and deltas in full.
std::string abbreviate(std::string_view json) {
    constexpr size_t kKeep = 12, kLong = 40;
    std::string out;
    size_t i = 0;
    while (i < json.size()) {
        const size_t open = json.find('"', i);
        if (open == std::string_view::npos) break;
        const size_t close = json.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.append(json, i, open + 1 - i);
        const std::string_view text = json.substr(open + 1, close - open - 1);
        if (text.size() > kLong)
            out.append(text.substr(0, kKeep)).append("...[" + std::to_string(text.size()) + " chars]");
        else
            out.append(text);
        out.push_back('"');
        i = close + 1;
    }
    out.append(json.substr(std::min(i, json.size())));
    return out;
}

// Objects come out cube by cube: the first is a cell of the web cube, the
// last one of the top-K cube.
void show_export(const tallix_json_exporter* exporter, const tallix* agg, timeval ts) {
    const json_objects objects(exporter, agg, ts);
    if (objects.size() == 0) throw failure("the JSON export produced nothing");
    size_t total = 0;
    for (const char* text : objects) total += std::string_view(text).size();
    std::printf("  JSON export: %zu objects, %zu bytes; the first and the last, blobs shortened:\n", objects.size(),
                total);
    std::printf("    %s\n", abbreviate(*objects.begin()).c_str());
    if (objects.size() > 1) std::printf("    %s\n", abbreviate(*(objects.end() - 1)).c_str());
}

// ---------------------------------------------------------------------- main

int run() {
    const instance_ptr master(check_ptr(tallix_new(), "creating the master"));
    const layout l = declare(master.get());

    std::vector<instance_ptr> replicas;
    for (int i = 0; i < kThreads; ++i) replicas.emplace_back(check_ptr(tallix_fork(master.get()), "forking a replica"));
    const instance_ptr aggregate(check_ptr(tallix_fork(master.get()), "forking the aggregate"));

    const exporter_ptr exporter(check_ptr(tallix_json_exporter_new(), "creating the exporter"));
    tallix_json_exporter_set_name(exporter.get(), "tallix_demo");
    const tallix_tag host = str_tag("host", "demo-1");
    tallix_json_exporter_set_global_tag(exporter.get(), &host, 1);
    tallix_json_exporter_enable_delta(exporter.get());

    const customer_table customers;
    exact_counts exact;
    timeval ts{1798761600, 0};  // 2027-01-01 00:00:00 UTC; the rounds are 10 s apart

    std::printf("libtallix4 demo: %d threads record %" PRIu64 " requests per round into forked replicas,\n"
                "merged into one aggregate after each round\n",
                kThreads, kRequestsPerRound);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<share_result> results(kThreads);
        {
            std::vector<std::jthread> threads;  // joined at the end of the block
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back(record_share, replicas[i].get(), std::cref(l), std::cref(customers), round,
                                     kRequestsPerRound * i / kThreads, kRequestsPerRound * (i + 1) / kThreads,
                                     std::ref(results[i]));
        }
        uint64_t refused = 0;
        for (const share_result& r : results) {
            if (!r.error.empty()) throw failure("a recording thread stopped: " + r.error);
            refused += r.refused;
        }
        for (uint64_t i = 0; i < kRequestsPerRound; ++i) exact.add(make_request(customers, round, i));

        // The replicas hand their counts to the aggregate and start the next
        // round empty.
        for (const instance_ptr& replica : replicas) {
            check(tallix_merge(aggregate.get(), replica.get()), "merging a replica");
            tallix_reset(replica.get());
        }

        std::printf("\nround %d: %" PRIu64 " of %" PRIu64 " customer recordings refused (outside the top %d)\n",
                    round + 1, refused, kRequestsPerRound, kTopK);
        show_endpoints(aggregate.get(), l, exact);
        show_top_customers(aggregate.get(), l, customers, exact);
        show_export(exporter.get(), aggregate.get(), ts);
        ts.tv_sec += 10;
    }
    std::printf("\nevery counter of the web cube matches the workload exactly\n");
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallix_demo: %s\n", e.what());
        return 1;
    }
}
