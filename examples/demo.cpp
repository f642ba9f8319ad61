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
// exports the aggregate as JSON, one object per cell and line, with deltas
// (the growth of every counter during the interval), to the file --out
// names (or standard output). After the last period's events the workers
// end, and the last swap takes what they recorded since the one before.
//
// What a person reads is a table per period, made from the export alone
// (export_report.h): the main thread parses the lines it has just written
// and decodes their blobs with the library's C decoders, as a consumer of
// the JSON lines would, while the workers go on recording. At the end come
// the totals of the run, from the last export, and a summary. The tables
// go to standard output, or to standard error when the JSON lines take
// standard output.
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
// (a period stands for 10 s of service time). At the end the aggregate, and
// the figures read back from its last export, are checked against exact
// counts of the events recorded; any difference makes the exit status 1.
#include <tallix/tallix.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "export_report.h"
#include "workload.h"

namespace {

using namespace demo;

using namespace std::string_view_literals;
using clock_type = std::chrono::steady_clock;

// ------------------------------------------------------------------ options

struct options {
    unsigned threads = 4;
    std::uint64_t events = 2'000'000;  // in all, over all periods and threads
    unsigned periods = 5;
    std::uint64_t seed = 1;
    std::string out = "tallix-demo.jsonl";  // "-": standard output
};

constexpr std::string_view kUsage =
    "usage: tallix_demo [--threads N] [--events N] [--periods N] [--seed N] [--out FILE]\n"
    "\n"
    "A simulated web service records its requests with libtallix4: N worker threads\n"
    "record through an interval recorder, each into replicas of its own, and never\n"
    "wait; after every period the main thread swaps the recorder, which merges what\n"
    "they recorded into an aggregate, and exports the aggregate as JSON lines (one\n"
    "object per cell, with deltas) to a file. It reads each export back and prints\n"
    "a table of it: requests per endpoint and status, p50/p99 latency, distinct\n"
    "users, the top clients with their share; at the end the totals of the run.\n"
    "The aggregate and the tables are checked against exact counts of what the\n"
    "threads recorded (exit status 1 on a mismatch).\n"
    "\n"
    "  --threads N   worker threads, 1 to 256 (default 4)\n"
    "  --events N    requests in all, spread evenly over the periods (default 2000000)\n"
    "  --periods N   export periods of 10 s simulated time, 1 to 100000 (default 5)\n"
    "  --seed N      seed of the generated workload, 0 to 2^64-1 (default 1)\n"
    "  --out FILE    the file the JSON lines go to, replaced if it exists (default\n"
    "                tallix-demo.jsonl in the working directory); '-' writes them to\n"
    "                standard output and the tables to standard error\n"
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
        const bool known =
            arg == "--threads" || arg == "--events" || arg == "--periods" || arg == "--seed" || arg == "--out";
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
        if (arg == "--out" && !value->empty()) {
            o.out = std::string(*value);
            ok = true;
        }
        if (!ok) {
            std::fprintf(stderr, "tallix_demo: bad value '%.*s' for %.*s\n(try --help)\n", int(value->size()),
                         value->data(), int(arg.size()), arg.data());
            return 2;
        }
    }
    return std::nullopt;
}

// ----------------------------------------------------------------- workload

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

// Where the JSON lines go: a file, or standard output.
class json_output {
public:
    // Throws a failure when the file cannot be opened.
    explicit json_output(const std::string& path) : path_(path) {
        if (path == "-") {
            f_ = stdout;
            return;
        }
        f_ = std::fopen(path.c_str(), "w");
        if (f_ == nullptr) throw failure{"cannot write " + path + ": " + std::strerror(errno)};
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(path, ec);
        if (!ec) path_ = full.string();
    }
    json_output(const json_output&) = delete;
    json_output& operator=(const json_output&) = delete;
    ~json_output() {
        if (f_ != nullptr && f_ != stdout) std::fclose(f_);
    }

    bool to_stdout() const { return f_ == stdout; }
    // The file's absolute path, or "standard output".
    std::string name() const { return to_stdout() ? "standard output" : path_; }

    void write(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            std::fwrite(line.data(), 1, line.size(), f_);
            std::fputc('\n', f_);
        }
        if (std::fflush(f_) != 0 || std::ferror(f_)) throw failure{"writing the JSON lines to " + name() + " failed"};
    }
    void close() {
        if (f_ == stdout) return;
        std::FILE* f = std::exchange(f_, nullptr);
        if (std::fclose(f) != 0) throw failure{"writing the JSON lines to " + name() + " failed"};
    }

private:
    std::FILE* f_ = nullptr;
    std::string path_;
};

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

// The figures decoded from the last export against the aggregate they were
// exported from and the exact counts: what the tables show is what was
// recorded. periods_sum: the requests of every period's table, added up;
// unreadable: what no period's export let read.
void check_export(const export_figures& f, std::int64_t periods_sum, const std::vector<std::string>& unreadable,
                  const tallix4::instance& agg, const layout& l, const tally& exact, checker& c) {
    for (const std::string& p : unreadable) c.expect(false, "reading the export: " + p);
    std::int64_t recorded = 0;
    for (const std::int64_t n : exact.latency_n) recorded += n;
    c.expect(periods_sum == recorded, "the periods' requests add up to " + grouped(periods_sum) + ", not " +
                                          grouped(recorded));

    std::size_t endpoints_seen = 0;
    for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
        if (exact.latency_n[e] == 0) continue;
        const std::string path = kEndpoints[e].path;
        const auto it = f.endpoints.find(path);
        if (it == f.endpoints.end()) {
            c.expect(false, "no row for " + path);
            continue;
        }
        ++endpoints_seen;
        const endpoint_figures& row = it->second;
        std::size_t statuses_seen = 0;
        for (std::size_t s = 0; s < kStatuses.size(); ++s) {
            const auto st = row.by_status.find(kStatuses[s]);
            if (exact.requests[e][s] == 0) continue;
            ++statuses_seen;
            c.expect(st != row.by_status.end() && st->second.total == exact.requests[e][s],
                     "the table's requests of " + cell_name(e, s));
        }
        c.expect(statuses_seen == row.by_status.size(), "the statuses in the row of " + path);

        const std::vector<tallix4::tag> tags{{"endpoint", kEndpoints[e].path}};
        c.expect(row.latency_count == exact.latency_n[e], "the latency count decoded for " + path);
        c.expect(row.p50_us == agg.value_at_percentile(l.endpoints_cube, l.latency, tags, 50).value_or(-2),
                 "the p50 decoded for " + path);
        c.expect(row.p99_us == agg.value_at_percentile(l.endpoints_cube, l.latency, tags, 99).value_or(-2),
                 "the p99 decoded for " + path);
        const double users = agg.estimate(l.endpoints_cube, l.users, tags).value_or(-2);
        c.expect(std::fabs(row.users - users) <= 1e-9 * users, "the distinct users decoded for " + path);
    }
    c.expect(endpoints_seen == f.endpoints.size(), "the endpoints in the table");

    // The top clients: those of the aggregate's top-K cube, with its counts.
    std::vector<std::pair<std::string, std::int64_t>> want, got;
    for (const tallix4::cell& cell : agg.cells(l.top_clients).value_or(std::vector<tallix4::cell>{})) {
        const std::string* name = cell.size() == 1 ? std::get_if<std::string>(&cell[0].value) : nullptr;
        if (name != nullptr) want.emplace_back(*name, agg.get(l.top_clients, l.requests, cell).value_or(-1));
    }
    for (const client_figures& cf : f.top_clients) got.emplace_back(cf.name, cf.total);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    c.expect(want == got, "the top clients decoded from the export");
}

// ---------------------------------------------------------------------- run

timeval period_end(unsigned period) {
    // 2027-01-01 00:00:00 UTC, then 10 s per period.
    return timeval{static_cast<decltype(timeval::tv_sec)>(1798761600 + 10 * std::int64_t(period + 1)), 0};
}

std::string utc(std::int64_t ms) {
    const std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    char buf[64];
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(ms) + " ms";
    return buf;
}

// 1234567 as "1.23 M", 987 as "987".
std::string si(double v) {
    char buf[32];
    if (v >= 1e9) std::snprintf(buf, sizeof buf, "%.2f G", v / 1e9);
    else if (v >= 1e6) std::snprintf(buf, sizeof buf, "%.2f M", v / 1e6);
    else if (v >= 1e3) std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
    else std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}
std::string size_text(double bytes) {
    const std::string s = si(bytes);
    return s + (s.back() >= '0' && s.back() <= '9' ? " B" : "B");
}

int run(const options& o) {
    json_output json(o.out);
    // The tables are for a person: on standard output, unless the JSON lines
    // take it.
    std::FILE* const report = json.to_stdout() ? stderr : stdout;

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

    std::fprintf(report, "tallix_demo: %u threads, %s requests in %u periods of 10 s, seed %" PRIu64 "\n", o.threads,
                 grouped(std::int64_t(o.events)).c_str(), o.periods, o.seed);
    std::fprintf(report, "tallix_demo: JSON lines go to %s\n", json.name().c_str());
    std::fflush(report);
    const auto started = clock_type::now();
    std::uint64_t lines = 0, bytes_exported = 0;
    std::int64_t periods_sum = 0;  // the requests of the periods' tables
    std::vector<std::string> unreadable;  // of every period's export
    export_figures last;           // the last export's figures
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
            const auto now = clock_type::now();
            const double seconds = std::chrono::duration<double>(now - interval_start).count();
            interval_start = now;

            // The aggregate is the main thread's alone: export while they
            // record, and read the export back for the table.
            const timeval ts = period_end(p);
            const std::vector<std::string> objects = need(ex.json_objects(aggregate, ts), "exporting");
            json.write(objects);
            last = read_export(objects);
            lines += last.lines;
            bytes_exported += last.bytes;
            const std::int64_t requests = last.requests_period();
            periods_sum += requests;

            std::fprintf(report, "\nperiod %u/%u, to %s: %s requests (%s/s), %zu JSON lines (%s)\n", p + 1,
                         o.periods, utc(std::int64_t(ts.tv_sec) * 1000).c_str(), grouped(requests).c_str(),
                         si(seconds > 0 ? double(requests) / seconds : 0).c_str(), last.lines,
                         size_text(double(last.bytes)).c_str());
            if (last.lines == 0) {
                std::fprintf(report, "  nothing recorded yet\n");
            } else {
                std::fprintf(report, "  requests in the period; latency, distinct users and top clients since the start\n");
                print_table(report, last, counts::period, 5);
            }
            for (const std::string& problem : last.problems) {
                std::fprintf(report, "  UNREADABLE: %s\n", problem.c_str());
                unreadable.push_back("period " + std::to_string(p + 1) + ", " + problem);
            }
            std::fflush(report);
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    json.close();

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
    check_export(last, periods_sum, unreadable, aggregate, l, exact, c);

    if (last.lines != 0) {
        std::fprintf(report, "\ntotals of the run, from the last export: %s requests\n",
                     grouped(last.requests_total()).c_str());
        print_table(report, last, counts::total, kTopK);
    }
    std::fprintf(report,
                 "\nsummary: %s requests by %u threads in %.3f s; recording %s requests/s (%s per thread)\n"
                 "  cells: %zu requests, %zu endpoints, %zu top clients; %s client recordings refused outside"
                 " the top %zu\n"
                 "  export: %s JSON lines, %s, to %s\n"
                 "  bytes: counted for %s of the %s requests from period %u on (from the swap that brought the"
                 " counter to each replica)\n",
                 grouped(std::int64_t(o.events)).c_str(), o.threads, wall,
                 si(recording_seconds > 0 ? double(o.events) / recording_seconds : 0).c_str(),
                 si(recording_seconds > 0 ? double(o.events) / recording_seconds / o.threads : 0).c_str(),
                 aggregate.cell_count(l.requests_cube).value_or(0), aggregate.cell_count(l.endpoints_cube).value_or(0),
                 aggregate.cell_count(l.top_clients).value_or(0), grouped(std::int64_t(refused)).c_str(), kTopK,
                 grouped(std::int64_t(lines)).c_str(), size_text(double(bytes_exported)).c_str(),
                 json.name().c_str(), grouped(bytes_counted).c_str(),
                 grouped(std::int64_t(o.events - bytes_first)).c_str(), bytes_from + 1);
    if (!c.mismatches.empty()) {
        for (const std::string& m : c.mismatches) std::fprintf(stderr, "tallix_demo: MISMATCH: %s\n", m.c_str());
        return 1;
    }
    std::fprintf(report, "check: the aggregate and the tables read from its export match the recorded requests\n");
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
