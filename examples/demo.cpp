// libtallix4 demo: a simulated high-rate web service, counted through the
// interval recorder with the C++ interface.
//
// The master instance declares the layout:
//   cube {view: "requests"}     cells {endpoint, status}: counter requests
//                               (and, from half-time on, counter bytes)
//   cube {view: "endpoints"}    cells {endpoint}: histogram latency_us and
//                               HyperLogLog users (distinct users)
//   cube {view: "top_clients"}  top-K cube of the 10 heaviest clients, ranked
//                               by requests; also their bytes from half-time
// and gets a generator of its own for the top-K cube's decay, seeded from
// the demo's seed, before the recorder forks two replicas of it for each of
// T worker threads: every replica draws from a stream of its own, so top-K
// recording takes no lock.
//
// The events are handed out in order, in batches of a few hundred, through
// a shared cursor; each worker takes a batch, records it in one writer
// section of the recorder (begin, the batch's recordings, end) and takes
// the next, until the run's events are all taken. Nothing makes a worker
// wait: no barrier, no lock, no waiting for the main thread. When all of
// a period's events have been handed out, the main thread swaps the
// recorder while the workers go on: their next sections go to their other
// replicas, the retired ones are merged into the aggregate and reset (the
// swap waits only for sections still open on them), and the main thread
// exports the aggregate as JSON, one object per cell and line on standard
// output, with deltas: the growth of every counter during the interval.
// After the last period's events the workers end, and the last swap takes
// what they recorded since the one before. Progress and a summary go to
// standard error.
//
// Half-way through the run (at the end of period periods / 2) the master
// registers the bytes counter, and calibrates the aggregate; that swap
// calibrates the replicas it makes live, so each worker gets the counter
// with its first section after it. The events of the second half carry
// bytes: a worker records them once the replica of its section has the
// counter (a recording into a metric the replica lacks would fail), and
// only what was recorded enters the exact counts, so nothing is lost or
// counted without being recorded.
//
// What repeats and what does not: the workload is a pure function of the
// seed and the event number, and every event is recorded exactly once, so
// requests, latency histograms and distinct users, in all, come out the
// same for any number of threads and in every run. A swap cuts the
// interval wherever the workers are, a little (or, when the main thread
// is slower than the workers, some periods) into the next period, so how
// the events spread over the exported periods varies between runs, even
// with one thread; so do the bytes (which events a worker records before
// its replica has the counter) and the top-K cube's counts (its sketches
// see other intervals). Each replica draws its decay decisions from a
// stream of its own, seeded from the master's. Time stamps are simulated
// (a period stands for 10 s of service time). At the end the aggregate is
// checked against exact counts of the events recorded; any difference
// makes the exit status 1.
#include <tallix/tallix.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_view_literals;
using clock_type = std::chrono::steady_clock;

// ------------------------------------------------------------------ options

struct options {
    unsigned threads = 4;
    std::uint64_t events = 2'000'000;  // in all, over all periods and threads
    unsigned periods = 5;
    std::uint64_t seed = 1;
};

constexpr std::string_view kUsage =
    "usage: tallix_demo [--threads N] [--events N] [--periods N] [--seed N]\n"
    "\n"
    "A simulated web service records its requests with libtallix4: N worker threads\n"
    "record through an interval recorder, each into replicas of its own, and never\n"
    "wait; after every period the main thread swaps the recorder, which merges what\n"
    "they recorded into an aggregate, and exports the aggregate as JSON lines (one\n"
    "object per cell, with deltas) to standard output.\n"
    "Progress and a summary go to standard error; the aggregate is checked against\n"
    "exact counts of the workload (exit status 1 on a mismatch).\n"
    "\n"
    "  --threads N   worker threads, 1 to 256 (default 4)\n"
    "  --events N    requests in all, spread evenly over the periods (default 2000000)\n"
    "  --periods N   export periods of 10 s simulated time, 1 to 100000 (default 5)\n"
    "  --seed N      seed of the generated workload, 0 to 2^64-1 (default 1)\n"
    "  --help        this text\n"
    "\n"
    "Options take their value as the next argument or after '=' (--threads=8).\n";

template <class T>
bool parse_number(std::string_view text, T min, T max, T& out) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

// Returns the exit status to end with, or nothing to run.
std::optional<int> parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        std::optional<std::string_view> value;
        if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const bool known = arg == "--threads" || arg == "--events" || arg == "--periods" || arg == "--seed";
        if (!known) {
            std::fprintf(stderr, "tallix_demo: unknown option '%s'\n(try --help)\n", argv[i]);
            return 2;
        }
        if (!value) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "tallix_demo: %.*s needs a value\n(try --help)\n", int(arg.size()), arg.data());
                return 2;
            }
            value = std::string_view(argv[++i]);
        }
        bool ok = false;
        if (arg == "--threads") ok = parse_number(*value, 1u, 256u, o.threads);
        if (arg == "--events") ok = parse_number(*value, std::uint64_t{0}, std::uint64_t{1} << 40, o.events);
        if (arg == "--periods") ok = parse_number(*value, 1u, 100000u, o.periods);
        if (arg == "--seed") ok = parse_number(*value, std::uint64_t{0}, UINT64_MAX, o.seed);
        if (!ok) {
            std::fprintf(stderr, "tallix_demo: bad value '%.*s' for %.*s\n(try --help)\n", int(value->size()),
                         value->data(), int(arg.size()), arg.data());
            return 2;
        }
    }
    return std::nullopt;
}

// ----------------------------------------------------------------- workload

struct endpoint_info {
    const char* path;
    unsigned weight;          // share of the requests
    unsigned error_permille;  // 5xx answers
    std::int64_t latency_us;  // typical latency
};
constexpr std::array<endpoint_info, 8> kEndpoints{{
    {"/", 20, 2, 800},
    {"/search", 18, 6, 12000},
    {"/product", 22, 3, 3000},
    {"/cart", 10, 4, 2500},
    {"/checkout", 4, 15, 25000},
    {"/login", 6, 8, 9000},
    {"/api/v1/items", 12, 5, 1500},
    {"/static/app.js", 8, 1, 150},
}};
constexpr unsigned kWeightSum = [] {
    unsigned s = 0;
    for (const endpoint_info& e : kEndpoints) s += e.weight;
    return s;
}();
constexpr std::array<int, 5> kStatuses{200, 304, 404, 500, 503};
constexpr std::array<const char*, 4> kRegions{"eu-west", "eu-north", "us-east", "ap-south"};
constexpr std::size_t kClients = 5000;
constexpr std::uint32_t kUsers = 60000;
constexpr std::size_t kTopK = 10;
constexpr std::int64_t kLatencyMax = 60'000'000;  // one minute, in microseconds

std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Clients are drawn with Zipf weights 1/rank: a few of them dominate.
class client_table {
public:
    client_table() {
        double total = 0;
        for (std::size_t r = 0; r < kClients; ++r) {
            char name[32];
            std::snprintf(name, sizeof name, "client-%04zu", r + 1);
            names_.emplace_back(name);
            total += 1.0 / double(r + 1);
            cumulative_.push_back(total);
        }
        for (double& c : cumulative_) c /= total;
    }
    std::size_t draw(std::uint64_t h) const {
        const double u = double(h >> 11) * 0x1p-53;  // [0, 1)
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
        return std::min(std::size_t(it - cumulative_.begin()), kClients - 1);
    }
    const std::string& name(std::size_t c) const { return names_[c]; }

private:
    std::vector<std::string> names_;
    std::vector<double> cumulative_;
};

struct event {
    std::size_t endpoint, status, client, region;
    std::uint32_t user;
    std::int64_t latency_us, bytes;
};

event make_event(const client_table& clients, std::uint64_t seed, std::uint64_t n) {
    const std::uint64_t h1 = mix(seed ^ mix(n));
    const std::uint64_t h2 = mix(h1);
    const std::uint64_t h3 = mix(h2);
    event e{};
    unsigned pick = unsigned(h1 % kWeightSum);
    while (pick >= kEndpoints[e.endpoint].weight) pick -= kEndpoints[e.endpoint++].weight;
    const endpoint_info& ep = kEndpoints[e.endpoint];

    const unsigned s = unsigned((h1 >> 16) % 1000);
    if (s < ep.error_permille) e.status = s % 3 == 0 ? 4 : 3;  // 503, 500
    else if (s < ep.error_permille + 30) e.status = 2;       // 404
    else if (s < ep.error_permille + 70) e.status = 1;       // 304
    else e.status = 0;                                       // 200

    e.user = std::uint32_t((h1 >> 32) % kUsers);
    e.client = clients.draw(h2);
    e.region = (h2 & 0xff) % kRegions.size();
    e.bytes = e.status == 1 ? 0 : 200 + std::int64_t((h3 >> 40) % 20000);

    // Half the typical latency plus an exponential tail; 1 % are ten times slower.
    const double u = double((h3 >> 11) + 1) * 0x1p-53;  // (0, 1]
    e.latency_us = ep.latency_us / 2 + std::int64_t(double(ep.latency_us) * -std::log(u) / 2);
    if ((h3 & 0x3ff) < 10) e.latency_us *= 10;
    e.latency_us = std::clamp<std::int64_t>(e.latency_us, 1, kLatencyMax);
    return e;
}

// The first event of a period (period == o.periods: the end of the run).
std::uint64_t period_begin(const options& o, unsigned period) {
    return o.events * period / o.periods;
}

// ------------------------------------------------------------- exact counts

// What the aggregate must hold, counted by hand from the events.
struct tally {
    // bytes_n: the requests recorded with their bytes (from half-time on).
    std::array<std::array<std::int64_t, kStatuses.size()>, kEndpoints.size()> requests{}, bytes{}, bytes_n{};
    std::array<std::int64_t, kEndpoints.size()> latency_n{}, latency_max{};
    std::array<std::int64_t, kEndpoints.size()> latency_min = [] {
        std::array<std::int64_t, kEndpoints.size()> a{};
        a.fill(INT64_MAX);
        return a;
    }();
    std::array<std::vector<std::uint64_t>, kEndpoints.size()> users;  // bit sets
    std::vector<std::int64_t> client_requests = std::vector<std::int64_t>(kClients);

    tally() {
        for (auto& u : users) u.assign((kUsers + 63) / 64, 0);
    }
    void add(const event& e, bool with_bytes) {
        requests[e.endpoint][e.status] += 1;
        if (with_bytes) {
            bytes[e.endpoint][e.status] += e.bytes;
            bytes_n[e.endpoint][e.status] += 1;
        }
        latency_n[e.endpoint] += 1;
        latency_min[e.endpoint] = std::min(latency_min[e.endpoint], e.latency_us);
        latency_max[e.endpoint] = std::max(latency_max[e.endpoint], e.latency_us);
        users[e.endpoint][e.user / 64] |= std::uint64_t{1} << (e.user % 64);
        client_requests[e.client] += 1;
    }
    void add(const tally& t) {
        for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
            for (std::size_t s = 0; s < kStatuses.size(); ++s) {
                requests[e][s] += t.requests[e][s];
                bytes[e][s] += t.bytes[e][s];
                bytes_n[e][s] += t.bytes_n[e][s];
            }
            latency_n[e] += t.latency_n[e];
            latency_min[e] = std::min(latency_min[e], t.latency_min[e]);
            latency_max[e] = std::max(latency_max[e], t.latency_max[e]);
            for (std::size_t i = 0; i < users[e].size(); ++i) users[e][i] |= t.users[e][i];
        }
        for (std::size_t c = 0; c < kClients; ++c) client_requests[c] += t.client_requests[c];
    }
    std::int64_t distinct_users(std::size_t endpoint) const {
        std::int64_t n = 0;
        for (const std::uint64_t w : users[endpoint]) n += std::popcount(w);
        return n;
    }
};

// -------------------------------------------------------------------- layout

struct layout {
    tallix4::cube requests_cube, endpoints_cube, top_clients;
    tallix4::counter requests;
    std::optional<tallix4::counter> bytes;  // registered at half-time
    tallix4::hll users;
    tallix4::histogram latency;
};

// Unexpected failures of the library end the demo with their code.
struct failure {
    std::string what;
};

template <class T>
T need(tallix4::result<T> r, const char* what) {
    if (!r) throw failure{std::string(what) + ": " + std::string(tallix4::message(r.error()))};
    return std::move(r).value();
}
void need(tallix4::status s, const char* what) {
    if (!s) throw failure{std::string(what) + ": " + std::string(tallix4::message(s.error()))};
}

layout declare(tallix4::instance& master) {
    layout l;
    l.requests = need(master.register_counter("requests"), "registering requests");
    l.users = need(master.register_hll("users", 14), "registering users");
    l.latency = need(master.register_histogram("latency_us", 1, kLatencyMax, 3), "registering latency_us");
    l.requests_cube = need(master.create_cube({{"view", "requests"}}), "creating the requests cube");
    l.endpoints_cube = need(master.create_cube({{"view", "endpoints"}}), "creating the endpoints cube");
    l.top_clients = need(master.create_top_k_cube({{"view", "top_clients"}}, kTopK, l.requests),
                         "creating the top-K cube");
    return l;
}

// ----------------------------------------------------------------- recording

// One per worker thread, each on cache lines of its own.
struct alignas(64) worker_state {
    tally exact;                   // what the worker recorded
    std::uint64_t refused = 0;     // top-K recordings of clients outside the top K
    std::uint64_t failed = 0;      // anything else that failed: must stay 0
    std::string first_failure;
    double seconds = 0;            // from the worker's start to its last event
};

void note_failure(worker_state& w, const tallix4::status& s, const char* what) {
    if (w.failed++ == 0) w.first_failure = std::string(what) + ": " + std::string(tallix4::message(s.error()));
}

// The hot path: one request, five to seven recordings into the writer's
// live replica. bytes: the counter, for the events that carry it.
void record(worker_state& w, tallix4::writer_section& r, const layout& l, std::optional<tallix4::counter> bytes,
            const client_table& clients, const event& e) {
    const char* path = kEndpoints[e.endpoint].path;
    const int status = kStatuses[e.status];

    if (auto s = r.incr(l.requests_cube, l.requests, {{"endpoint", path}, {"status", status}}); !s)
        note_failure(w, s, "counting a request");
    bool bytes_counted = false;
    if (bytes) {
        if (auto s = r.incr(l.requests_cube, *bytes, {{"endpoint", path}, {"status", status}}, e.bytes); !s)
            note_failure(w, s, "counting bytes");
        else bytes_counted = true;
    }
    if (auto s = r.record(l.endpoints_cube, l.latency, {{"endpoint", path}}, e.latency_us); !s)
        note_failure(w, s, "recording a latency");
    std::array<std::byte, 4> user;
    for (std::size_t i = 0; i < user.size(); ++i) user[i] = std::byte(e.user >> (8 * i));
    if (auto s = r.add(l.endpoints_cube, l.users, {{"endpoint", path}}, user); !s) note_failure(w, s, "adding a user");

    // The primary counter decides whether the client is among the top K; a
    // client outside is refused, which is the cube doing its job.
    const std::string& client = clients.name(e.client);
    if (auto s = r.incr(l.top_clients, l.requests, {{"client", client}}); !s) {
        if (s.error() == tallix4::errc::failed) ++w.refused;
        else note_failure(w, s, "counting a client's request");
    } else if (bytes) {
        if (auto b = r.incr(l.top_clients, *bytes, {{"client", client}}, e.bytes); !b)
            note_failure(w, b, "counting a client's bytes");
    }
    w.exact.add(e, bytes_counted);
}

// The events of the run, handed out in order in batches: one per writer
// section, short enough that a swap never waits long for one to end.
struct hand_out {
    static constexpr std::uint64_t kBatch = 256;
    alignas(64) std::atomic<std::uint64_t> next{0};

    // The next batch [first, last), or nothing when the run is over.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> take(std::uint64_t total) {
        const std::uint64_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (first >= total) return std::nullopt;
        return std::pair{first, std::min(first + kBatch, total)};
    }
    // Whether every event before n is handed out.
    bool past(std::uint64_t n) const { return next.load(std::memory_order_relaxed) >= n; }
};

// --------------------------------------------------------------------- export

struct export_figures {
    std::uint64_t objects = 0, bytes = 0;
};

export_figures export_period(tallix4::exporter& ex, const tallix4::instance& aggregate, timeval ts) {
    const std::vector<std::string> objects = need(ex.json_objects(aggregate, ts), "exporting");
    export_figures f;
    for (const std::string& o : objects) {
        std::fwrite(o.data(), 1, o.size(), stdout);
        std::fputc('\n', stdout);
        f.bytes += o.size() + 1;
    }
    f.objects = objects.size();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw failure{"writing the export to standard output failed"};
    return f;
}

// -------------------------------------------------------------------- checks

struct checker {
    std::vector<std::string> mismatches;
    void expect(bool ok, std::string what) {
        if (!ok) mismatches.push_back(std::move(what));
    }
};

std::string cell_name(std::size_t e, std::size_t s) {
    return std::string(kEndpoints[e].path) + " " + std::to_string(kStatuses[s]);
}

void check_aggregate(const tallix4::instance& agg, const layout& l, const tally& exact, const client_table& clients,
                     checker& c) {
    // Requests and bytes per endpoint and status: exact.
    std::size_t cells = 0;
    for (std::size_t e = 0; e < kEndpoints.size(); ++e)
        for (std::size_t s = 0; s < kStatuses.size(); ++s) {
            const std::int64_t want = exact.requests[e][s];
            if (want == 0) continue;
            ++cells;
            const std::vector<tallix4::tag> tags{{"endpoint", kEndpoints[e].path}, {"status", kStatuses[s]}};
            c.expect(agg.get(l.requests_cube, l.requests, tags).value_or(-1) == want, "requests of " + cell_name(e, s));
            if (l.bytes && exact.bytes_n[e][s] != 0)
                c.expect(agg.get(l.requests_cube, *l.bytes, tags).value_or(-1) == exact.bytes[e][s],
                         "bytes of " + cell_name(e, s));
        }
    c.expect(agg.cell_count(l.requests_cube).value_or(0) == cells, "number of request cells");

    // Latency: every request in its endpoint's histogram; minimum and maximum
    // within the histogram's three significant figures. Distinct users:
    // within 4 % (the estimate's standard error is 0.8 % here).
    for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
        if (exact.latency_n[e] == 0) continue;
        const std::string path = kEndpoints[e].path;
        const std::vector<tallix4::tag> tags{{"endpoint", kEndpoints[e].path}};
        const auto h = tallix4::histogram_blob::decode(agg.blob(l.endpoints_cube, l.latency, tags).value());
        c.expect(h.ok(), "latency histogram of " + path);
        if (h) {
            c.expect(h->total_count() == exact.latency_n[e], "latency count of " + path);
            const auto near = [](std::int64_t got, std::int64_t want) {
                return std::llabs(got - want) <= want / 500 + 1;
            };
            c.expect(near(h->min(), exact.latency_min[e]), "latency minimum of " + path);
            c.expect(near(h->max(), exact.latency_max[e]), "latency maximum of " + path);
        }
        const double users = agg.estimate(l.endpoints_cube, l.users, tags).value_or(-1);
        const double distinct = double(exact.distinct_users(e));
        c.expect(std::fabs(users - distinct) <= 0.04 * distinct, "distinct users of " + path);
    }

    // Top clients: K of them, each counted from the moment it entered the
    // top K (never more than it sent), and the three heaviest among them.
    const std::vector<tallix4::cell> top = agg.cells(l.top_clients).value();
    c.expect(top.size() == std::min<std::size_t>(kTopK, std::size_t(std::count_if(
                                                      exact.client_requests.begin(), exact.client_requests.end(),
                                                      [](std::int64_t n) { return n > 0; }))),
             "number of top clients");
    std::vector<std::size_t> listed;
    for (const tallix4::cell& cell : top) {
        const std::string* name = cell.size() == 1 ? std::get_if<std::string>(&cell[0].value) : nullptr;
        std::size_t client = kClients;
        if (name != nullptr && name->starts_with("client-")) client = std::stoul(name->substr(7)) - 1;
        if (client >= kClients || clients.name(client) != *name) {
            c.expect(false, "unknown top client");
            continue;
        }
        listed.push_back(client);
        const std::int64_t n = agg.get(l.top_clients, l.requests, cell).value_or(-1);
        c.expect(n > 0 && n <= exact.client_requests[client], "requests of " + *name);
    }
    // Zipf weights give the first clients 11 %, 5.5 % and 3.7 % of the
    // requests: in a long enough run no sketch misses them.
    if (std::reduce(exact.latency_n.begin(), exact.latency_n.end()) >= 100000) {
        for (std::size_t client = 0; client < 3; ++client)
            c.expect(std::find(listed.begin(), listed.end(), client) != listed.end(),
                     clients.name(client) + " among the top clients");
    }
}

// ---------------------------------------------------------------------- run

timeval period_end(unsigned period) {
    // 2027-01-01 00:00:00 UTC, then 10 s per period.
    return timeval{static_cast<decltype(timeval::tv_sec)>(1798761600 + 10 * std::int64_t(period + 1)), 0};
}

std::string si(double v) {
    char buf[32];
    if (v >= 1e9) std::snprintf(buf, sizeof buf, "%.2f G", v / 1e9);
    else if (v >= 1e6) std::snprintf(buf, sizeof buf, "%.2f M", v / 1e6);
    else if (v >= 1e3) std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
    else std::snprintf(buf, sizeof buf, "%.0f ", v);
    return buf;
}

// The requests the aggregate holds, in all.
std::int64_t requests_in(const tallix4::instance& aggregate, const layout& l) {
    std::int64_t n = 0;
    for (const tallix4::cell& cell : need(aggregate.cells(l.requests_cube), "listing the request cells"))
        n += need(aggregate.get(l.requests_cube, l.requests, cell), "reading a request count");
    return n;
}

int run(const options& o) {
    const client_table clients;
    tallix4::instance master = need(tallix4::instance::create(), "creating the master");
    layout l = declare(master);
    // A generator of its own for the top-K decay, before anything is forked:
    // every replica then gets a stream of its own and no thread shares rand.
    need(master.set_random_seed(unsigned(o.seed ^ (o.seed >> 32))), "seeding the master's generator");

    // The events of the second half carry bytes. The master registers the
    // counter when the first of them is handed out, and the swap at that
    // period's end brings it to the replicas; until a worker's replica has
    // it, the worker records those events without their bytes.
    const unsigned bytes_from = o.periods / 2;
    const std::uint64_t bytes_first = period_begin(o, bytes_from);
    std::atomic<int> bytes_id{-1};  // the counter's id, for the workers
    const auto register_bytes = [&] {
        l.bytes = need(master.register_counter("bytes"), "registering bytes");
        bytes_id.store(l.bytes->id, std::memory_order_release);
    };
    if (bytes_from == 0) register_bytes();

    tallix4::instance aggregate = need(master.fork(), "forking the aggregate");
    tallix4::recorder recorder = need(tallix4::recorder::create(master, o.threads), "creating the recorder");
    std::vector<worker_state> workers(o.threads);

    tallix4::exporter ex = need(tallix4::exporter::create(), "creating the exporter");
    need(ex.set_name("tallix_demo"), "naming the exporter");
    need(ex.set_global_tags({{"service", "shop"}, {"host", "demo-1"}}), "setting the global tags");
    need(ex.enable_delta(), "enabling delta output");

    hand_out events;

    std::fprintf(stderr, "tallix_demo: %u threads, %" PRIu64 " events in %u periods, seed %" PRIu64 "\n", o.threads,
                 o.events, o.periods, o.seed);
    const auto started = clock_type::now();
    export_figures exported;
    std::uint64_t peak_export = 0;
    {
        std::vector<std::jthread> threads;
        for (unsigned wi = 0; wi < o.threads; ++wi)
            threads.emplace_back([&, wi] {
                worker_state& w = workers[wi];
                const auto t0 = clock_type::now();
                while (const auto batch = events.take(o.events)) {
                    const auto [first, last] = *batch;
                    auto section = recorder.begin(wi);
                    if (!section) {  // cannot happen: one thread per writer, sections closed
                        note_failure(w, section.error(), "opening a writer section");
                        continue;
                    }
                    // Bytes, once the master has the counter and the swaps
                    // have brought it to the replica of this section.
                    std::optional<tallix4::counter> bytes;
                    if (last > bytes_first) {
                        const int id = bytes_id.load(std::memory_order_acquire);
                        if (id >= 0 && tallix_get_metric_type(section->get(), id) == METRIC_TYPE_COUNTER)
                            bytes = tallix4::counter{id};
                    }
                    for (std::uint64_t n = first; n < last; ++n) {
                        const event e = make_event(clients, o.seed, n);
                        record(w, *section, l, n >= bytes_first ? bytes : std::nullopt, clients, e);
                    }
                    // the section ends here: the batch is the reader's to take
                }
                w.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
            });

        auto interval_start = clock_type::now();
        std::int64_t recorded = 0;
        for (unsigned p = 0; p < o.periods; ++p) {
            if (p + 1 == o.periods) {
                threads.clear();  // the run is over: every worker has recorded its last batch
            } else {
                // The period's events are all handed out; the workers go on
                // with the next ones meanwhile.
                while (!events.past(period_begin(o, p + 1))) std::this_thread::yield();
            }
            // The layout change, in the master between two swaps and in the
            // aggregate by calibration; this swap brings it to the replicas
            // it makes live.
            if (p + 1 == bytes_from) {
                register_bytes();
                need(aggregate.calibrate(master), "calibrating the aggregate");
            }
            need(recorder.swap(aggregate), "swapping the recorder");

            // The aggregate is the main thread's alone: export while they record.
            const export_figures f = export_period(ex, aggregate, period_end(p));
            exported.objects += f.objects;
            exported.bytes += f.bytes;
            peak_export = std::max(peak_export, f.bytes);
            const auto now = clock_type::now();
            const double seconds = std::chrono::duration<double>(now - interval_start).count();
            interval_start = now;
            const std::int64_t total = requests_in(aggregate, l);
            const std::int64_t interval = total - recorded;
            recorded = total;
            std::fprintf(stderr, "period %u/%u: %" PRId64 " events recorded at %sevents/s, %" PRIu64
                         " JSON objects (%sB) exported\n",
                         p + 1, o.periods, interval, si(seconds > 0 ? double(interval) / seconds : 0).c_str(),
                         f.objects, si(double(f.bytes)).c_str());
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();

    tally exact;
    std::uint64_t refused = 0, failed = 0;
    std::string first_failure;
    for (unsigned wi = 0; wi < o.threads; ++wi) {
        exact.add(workers[wi].exact);
        refused += workers[wi].refused;
        if (failed == 0) first_failure = workers[wi].first_failure;
        failed += workers[wi].failed;
    }

    double recording_seconds = 0;  // the slowest worker's
    for (const worker_state& w : workers) recording_seconds = std::max(recording_seconds, w.seconds);

    std::int64_t bytes_counted = 0;
    for (const auto& per_status : exact.bytes_n) bytes_counted = std::reduce(per_status.begin(), per_status.end(), bytes_counted);

    checker c;
    if (failed != 0) c.expect(false, std::to_string(failed) + " recordings failed, the first: " + first_failure);
    check_aggregate(aggregate, l, exact, clients, c);

    std::fprintf(stderr,
                 "summary: %" PRIu64 " events by %u threads in %.3f s; recording %sevents/s (%sevents/s per thread)\n"
                 "  cells: %zu requests, %zu endpoints, %zu top clients; %" PRIu64
                 " client recordings refused outside the top %zu\n"
                 "  export: %" PRIu64 " JSON objects, %sB in all, %sB in the largest period\n"
                 "  bytes: counted for %" PRId64 " of the %" PRIu64 " events from period %u on (from the swap that"
                 " brought the counter to each replica)\n",
                 o.events, o.threads, wall, si(recording_seconds > 0 ? double(o.events) / recording_seconds : 0).c_str(),
                 si(recording_seconds > 0 ? double(o.events) / recording_seconds / o.threads : 0).c_str(),
                 aggregate.cell_count(l.requests_cube).value_or(0), aggregate.cell_count(l.endpoints_cube).value_or(0),
                 aggregate.cell_count(l.top_clients).value_or(0), refused, kTopK, exported.objects,
                 si(double(exported.bytes)).c_str(), si(double(peak_export)).c_str(), bytes_counted,
                 o.events - bytes_first, bytes_from + 1);
    if (!c.mismatches.empty()) {
        for (const std::string& m : c.mismatches) std::fprintf(stderr, "tallix_demo: MISMATCH: %s\n", m.c_str());
        return 1;
    }
    std::fprintf(stderr, "check: the aggregate matches the generated workload\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const std::optional<int> exit_status = parse_options(argc, argv, o)) return *exit_status;
    try {
        return run(o);
    } catch (const failure& f) {
        std::fprintf(stderr, "tallix_demo: %s\n", f.what.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallix_demo: %s\n", e.what());
    }
    return 1;
}
