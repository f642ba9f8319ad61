// The demo program as its users meet it: options, exit statuses, the JSON
// lines it writes and the tables it prints. The tables are checked against
// the requests the demo's threads recorded, generated here a second time from
// the same workload, and against the numbers of the JSON file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tallix/tallix.h>

#include "../../examples/workload.h"  // the demo's own workload

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct run_result {
    int status = -1;
    std::string out, err;
};

// A path of its own for every use: CTest runs the cases side by side.
std::string temp_path(const std::string& what) {
    static int n = 0;
    return ::testing::TempDir() + "demo_cli_" + std::to_string(getpid()) + "_" + std::to_string(++n) + "_" + what;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the demo in the working directory dir (the test's own when empty).
run_result run_demo(const std::string& args, const std::string& dir = "") {
    const std::string err_file = temp_path("stderr.txt");
    std::string command = std::string("'") + TALLIX_DEMO + "' " + args + " 2>'" + err_file + "'";
    if (!dir.empty()) command = "cd '" + dir + "' && " + command;
    run_result r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.err = read_file(err_file);
    std::remove(err_file.c_str());
    return r;
}

// A run whose JSON lines go to a file of its own: its report and the file.
struct file_run {
    run_result r;
    std::string jsonl;
};
file_run run_to_file(const std::string& args) {
    const std::string path = temp_path("out.jsonl");
    file_run f{run_demo(args + " --out '" + path + "'"), ""};
    f.jsonl = read_file(path);
    std::remove(path.c_str());
    return f;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<json> parse_lines(const std::string& text) {
    std::vector<json> out;
    for (const std::string& line : lines(text)) out.push_back(json::parse(line));
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::int64_t number(std::string text) {  // "1,234" is 1234
    std::erase(text, ',');
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    EXPECT_EQ(used, text.size()) << text;
    return v;
}

// ------------------------------------------------------- the printed tables

struct printed_row {
    std::int64_t requests = 0;
    std::map<std::int64_t, std::int64_t> by_status;
    std::string p50, p99, users;  // as printed: milliseconds with three decimals, grouped count
};
struct printed_client {
    std::string name;
    std::int64_t requests = 0;
    std::string share;  // "11.0"
};
struct printed_table {
    std::string heading;  // the line above the table
    std::map<std::string, printed_row> rows;
    printed_row all;
    std::vector<printed_client> clients;
};

// Every table of a report, in order: the periods' and the totals (last).
std::vector<printed_table> tables(const std::string& report) {
    std::vector<printed_table> out;
    const std::vector<std::string> ls = lines(report);
    for (std::size_t i = 0; i < ls.size(); ++i) {
        if (!ls[i].starts_with("  endpoint ")) continue;
        printed_table t;
        t.heading = ls[i - 1].starts_with("  requests in the period") ? ls[i - 2] : ls[i - 1];
        const std::vector<std::string> head = words(ls[i]);  // endpoint requests <statuses> p50 ms p99 ms users
        std::vector<std::int64_t> statuses;
        for (std::size_t w = 2; w + 5 < head.size(); ++w) statuses.push_back(number(head[w]));
        for (++i; i < ls.size() && !ls[i].empty(); ++i) {
            const std::vector<std::string> w = words(ls[i]);
            if (w.empty()) break;
            if (w[0].starts_with("client-") || (w.size() > 2 && w[0] == "top" && w[1] == "clients")) {
                for (const std::string& name : w)
                    if (name.starts_with("client-")) t.clients.push_back({name, 0, ""});
                continue;
            }
            if (w[0] == "requests" || w[0] == "share") {
                // The last block's clients, five at most, from the end.
                const std::size_t values = w[0] == "requests" ? w.size() - 1 : (w.size() - 1) / 2;
                EXPECT_GE(t.clients.size(), values);
                for (std::size_t k = 0; k < values; ++k) {
                    printed_client& c = t.clients[t.clients.size() - values + k];
                    if (w[0] == "requests") c.requests = number(w[1 + k]);
                    else c.share = w[1 + 2 * k];
                }
                continue;
            }
            printed_row row;
            row.requests = number(w[1]);
            EXPECT_GE(w.size(), 2 + statuses.size()) << ls[i];
            for (std::size_t s = 0; s < statuses.size() && 2 + s < w.size(); ++s)
                row.by_status[statuses[s]] = number(w[2 + s]);
            if (w[0] == "all") {
                t.all = row;
                continue;
            }
            EXPECT_EQ(w.size(), 5 + statuses.size()) << ls[i];
            if (w.size() == 5 + statuses.size()) {
                row.p50 = w[2 + statuses.size()];
                row.p99 = w[3 + statuses.size()];
                row.users = w[4 + statuses.size()];
            }
            t.rows[w[0]] = row;
        }
        out.push_back(t);
    }
    return out;
}

// --------------------------------------------------------- what was recorded

// The requests of a run, generated again: every one is recorded once,
// whatever the threads, so these are the counts the tables must show.
struct recorded {
    std::map<std::string, std::map<std::int64_t, std::int64_t>> requests;  // endpoint, status
    std::map<std::string, std::vector<std::int64_t>> latencies;            // sorted
    std::map<std::string, std::set<std::uint32_t>> users;
    std::map<std::string, std::int64_t> clients;
};

recorded generate(std::uint64_t seed, std::uint64_t events) {
    const demo::client_table clients;
    recorded r;
    for (std::uint64_t n = 0; n < events; ++n) {
        const demo::event e = demo::make_event(clients, seed, n);
        const std::string path = demo::kEndpoints[e.endpoint].path;
        r.requests[path][demo::kStatuses[e.status]] += 1;
        r.latencies[path].push_back(e.latency_us);
        r.users[path].insert(e.user);
        r.clients[clients.name(e.client)] += 1;
    }
    for (auto& [path, l] : r.latencies) std::sort(l.begin(), l.end());
    return r;
}

std::string ms(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", double(us) / 1000);
    return buf;
}

std::string grouped(long long v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The percentile p of the sorted values, as a histogram of three significant
// figures may give it: between the neighbours of the rank p picks, within
// the width of a slot.
::testing::AssertionResult percentile_of(const std::vector<std::int64_t>& sorted, double p, const std::string& printed) {
    const double rank = p / 100 * double(sorted.size());
    const std::size_t lo = std::size_t(std::max(1.0, std::floor(rank))) - 1;
    const std::size_t hi = std::min(sorted.size() - 1, std::size_t(std::ceil(rank)));
    const double got = std::stod(printed) * 1000;
    const double min = double(sorted[lo]) * (1 - 1.0 / 500) - 1, max = double(sorted[hi]) * (1 + 1.0 / 500) + 1;
    if (got >= min && got <= max) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "p" << p << " printed " << printed << " ms, the values near it are "
                                         << sorted[lo] << " to " << sorted[hi] << " us";
}

// A table prints 0 for a status that an endpoint never answered.
std::map<std::int64_t, std::int64_t> nonzero(std::map<std::int64_t, std::int64_t> m) {
    std::erase_if(m, [](const auto& kv) { return kv.second == 0; });
    return m;
}

struct histogram_free {
    void operator()(hdr_histogram* h) const { tallix_histogram_free(h); }
};

// ----------------------------------------------------------------- the tests

TEST(DemoCli, HelpExplainsEveryOption) {
    const run_result r = run_demo("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--threads", "--events", "--periods", "--seed", "--out", "--help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
}

TEST(DemoCli, BadOptionsExitWithStatus2AndAMessage) {
    for (const char* args : {"--threads 0", "--threads 257", "--threads x", "--threads 2x", "--events -1",
                             "--periods 0", "--seed 1e3", "--seed 18446744073709551616", "--bogus", "--threads",
                             "--threads=", "--out", "--out=", "positional", "--help=yes"}) {
        SCOPED_TRACE(args);
        const run_result r = run_demo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
    }
}

TEST(DemoCli, AFileThatCannotBeWrittenEndsTheRunWithStatus1) {
    const run_result r = run_demo("--events 100 --out /nonexistent-directory/x.jsonl");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot write /nonexistent-directory/x.jsonl"), std::string::npos) << r.err;
}

// By default the JSON lines go to tallix-demo.jsonl in the working
// directory, named at the start; standard output holds the tables alone.
TEST(DemoCli, JsonLinesGoToAFileInTheWorkingDirectoryByDefault) {
    const std::string dir = temp_path("cwd");
    fs::create_directories(dir);
    const run_result r = run_demo("--events 5000 --periods 2", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = fs::canonical(dir).string() + "/tallix-demo.jsonl";
    EXPECT_NE(r.out.find("JSON lines go to " + file + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('{'), std::string::npos) << "no JSON on standard output";
    EXPECT_EQ(r.err, "");
    const std::vector<json> objects = parse_lines(read_file(file));
    EXPECT_FALSE(objects.empty());
    fs::remove_all(dir);
}

// With --out - the JSON lines take standard output, the tables standard error.
TEST(DemoCli, OutDashWritesTheJsonLinesToStandardOutput) {
    const run_result r = run_demo("--events 5000 --periods 2 --out -");
    ASSERT_EQ(r.status, 0) << r.err;
    std::int64_t requests = 0;
    for (const json& o : parse_lines(r.out))
        if (o["tags"]["view"] == "requests") requests += o["fields"]["requests_delta"].get<std::int64_t>();
    EXPECT_EQ(requests, 5000);
    EXPECT_NE(r.err.find("JSON lines go to standard output"), std::string::npos) << r.err;
    const std::vector<printed_table> t = tables(r.err);
    ASSERT_EQ(t.size(), 3u) << r.err;  // two periods and the totals
    EXPECT_EQ(t.back().all.requests, 5000);
}

// Every line is one JSON object; one export per period, 10 s apart, whose
// request deltas add up to the run's events. The workers record on while
// the main thread swaps, so an interval may reach into the next period and
// only the sum is exact. The bytes counter is registered half-way: it never
// shows before, and from the first export that carries it (as many as the
// workers recorded after the swap that brought it, which a short run may
// leave at none) every later one carries it.
TEST(DemoCli, WritesOneJsonObjectPerLineWithDeltasThatAddUp) {
    const file_run f = run_to_file("--threads 3 --events 30001 --periods 4 --seed 7");
    ASSERT_EQ(f.r.status, 0) << f.r.err;
    EXPECT_NE(f.r.out.find("summary:"), std::string::npos);
    EXPECT_NE(f.r.out.find("match the recorded requests"), std::string::npos);

    std::map<std::int64_t, std::int64_t> requests_per_period;  // by timestamp_ms
    std::map<std::int64_t, bool> bytes_per_period;
    for (const json& o : parse_lines(f.jsonl)) {
        ASSERT_TRUE(o.is_object()) << o;
        EXPECT_EQ(o["name"], "tallix_demo");
        EXPECT_EQ(o["tags"]["host"], "demo-1");
        const std::int64_t ts = o["timestamp_ms"];
        if (o["tags"]["view"] == "requests") {
            requests_per_period[ts] += o["fields"]["requests_delta"].get<std::int64_t>();
            bytes_per_period[ts] = bytes_per_period[ts] || o["fields"].contains("bytes");
        }
    }
    ASSERT_EQ(requests_per_period.size(), 4u);
    std::int64_t previous = 0, total = 0;
    int period = 0;
    bool bytes_seen = false;
    for (const auto& [ts, n] : requests_per_period) {
        if (previous != 0) {
            EXPECT_EQ(ts - previous, 10000);
        }
        previous = ts;
        EXPECT_GE(n, 0) << "period " << period;
        if (period < 2) {
            EXPECT_FALSE(bytes_per_period[ts]) << "period " << period;
        }
        if (bytes_seen) {
            EXPECT_TRUE(bytes_per_period[ts]) << "period " << period;
        }
        bytes_seen = bytes_per_period[ts];
        total += n;
        ++period;
    }
    EXPECT_EQ(total, 30001);
    // The summary says how many requests were counted with their bytes.
    EXPECT_EQ(bytes_seen, f.r.out.find("bytes: counted for 0 ") == std::string::npos) << f.r.out;
}

// The tables are right: the totals are what the threads recorded (requests
// exactly, latency percentiles within the histogram's precision, distinct
// users within the estimate's error, top clients never above what they
// sent), and every table holds the numbers of its export in the file.
TEST(DemoCli, TablesShowWhatWasRecordedAndWhatTheFileHolds) {
    constexpr std::uint64_t kSeed = 7, kEvents = 30001;
    const file_run f = run_to_file("--threads 3 --events 30001 --periods 4 --seed 7");
    ASSERT_EQ(f.r.status, 0) << f.r.err;
    const std::vector<printed_table> t = tables(f.r.out);
    ASSERT_EQ(t.size(), 5u) << f.r.out;  // four periods and the totals
    const printed_table& totals = t.back();
    EXPECT_TRUE(totals.heading.starts_with("totals of the run, from the last export: 30,001 requests"))
        << totals.heading;

    // Against what was recorded.
    const recorded rec = generate(kSeed, kEvents);
    ASSERT_EQ(totals.rows.size(), rec.requests.size());
    std::map<std::int64_t, std::int64_t> all_by_status;
    for (const auto& [path, statuses] : rec.requests) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(totals.rows.contains(path));
        const printed_row& row = totals.rows.at(path);
        std::int64_t n = 0;
        for (const auto& [status, count] : row.by_status) {
            const auto it = statuses.find(status);
            EXPECT_EQ(count, it == statuses.end() ? 0 : it->second) << status;
            n += count;
            all_by_status[status] += count;
        }
        for (const auto& [status, count] : statuses) EXPECT_TRUE(row.by_status.contains(status)) << status;
        EXPECT_EQ(row.requests, n);
        EXPECT_EQ(std::int64_t(rec.latencies.at(path).size()), n);
        EXPECT_TRUE(percentile_of(rec.latencies.at(path), 50, row.p50));
        EXPECT_TRUE(percentile_of(rec.latencies.at(path), 99, row.p99));
        const double distinct = double(rec.users.at(path).size());
        EXPECT_NEAR(double(number(row.users)), distinct, 0.04 * distinct);
    }
    EXPECT_EQ(totals.all.requests, std::int64_t(kEvents));
    EXPECT_EQ(totals.all.by_status, all_by_status);
    ASSERT_EQ(totals.clients.size(), demo::kTopK);
    for (const printed_client& c : totals.clients) {
        EXPECT_GT(c.requests, 0) << c.name;
        EXPECT_LE(c.requests, rec.clients.at(c.name)) << c.name;
    }

    // Against the file: the periods' tables hold the deltas of their exports,
    // the totals the plain fields of the last one; the blobs decode to the
    // printed latencies and users.
    std::map<std::int64_t, std::vector<json>> exports;  // by time stamp
    for (json& o : parse_lines(f.jsonl)) exports[o["timestamp_ms"].get<std::int64_t>()].push_back(std::move(o));
    ASSERT_EQ(exports.size(), 4u);
    std::size_t period = 0;
    for (const auto& [ts, objects] : exports) {
        SCOPED_TRACE("period " + std::to_string(period + 1));
        const auto table_of = [&](const printed_table& table, const char* field) {
            std::map<std::string, printed_row> rows;
            std::vector<printed_client> clients;
            for (const json& o : objects) {
                const json& tags = o["tags"];
                const json& fields = o["fields"];
                if (tags["view"] == "requests") {
                    printed_row& row = rows[tags["endpoint"].get<std::string>()];
                    const std::int64_t n = fields[field];
                    row.by_status[tags["status"].get<std::int64_t>()] += n;
                    row.requests += n;
                } else if (tags["view"] == "endpoints") {
                    printed_row& row = rows[tags["endpoint"].get<std::string>()];
                    const std::string hist = fields["latency_us"], users = fields["users"];
                    const std::unique_ptr<hdr_histogram, histogram_free> h(tallix_histogram_base64_decode(hist.c_str()));
                    EXPECT_TRUE(h);
                    if (!h) continue;
                    row.p50 = ms(tallix_histogram_value_at_percentile(h.get(), 50));
                    row.p99 = ms(tallix_histogram_value_at_percentile(h.get(), 99));
                    row.users = grouped(std::llround(tallix_hll_base64_to_count(users.c_str())));
                } else if (tags["view"] == "top_clients") {
                    clients.push_back({tags["client"].get<std::string>(), fields["requests"].get<std::int64_t>(), ""});
                }
            }
            std::int64_t since_start = 0;
            for (const json& o : objects)
                if (o["tags"]["view"] == "requests") since_start += o["fields"]["requests"].get<std::int64_t>();
            std::stable_sort(clients.begin(), clients.end(), [](const printed_client& a, const printed_client& b) {
                return a.requests != b.requests ? a.requests > b.requests : a.name < b.name;
            });
            ASSERT_EQ(table.rows.size(), rows.size());
            for (const auto& [path, want] : rows) {
                ASSERT_TRUE(table.rows.contains(path)) << path;
                const printed_row& got = table.rows.at(path);
                EXPECT_EQ(got.requests, want.requests) << path;
                EXPECT_EQ(nonzero(got.by_status), nonzero(want.by_status)) << path;
                EXPECT_EQ(got.p50, want.p50) << path;
                EXPECT_EQ(got.p99, want.p99) << path;
                EXPECT_EQ(got.users, want.users) << path;
            }
            ASSERT_LE(table.clients.size(), clients.size());
            EXPECT_EQ(table.clients.size(), std::min(clients.size(), &table == &totals ? demo::kTopK : 5));
            for (std::size_t i = 0; i < table.clients.size(); ++i) {
                EXPECT_EQ(table.clients[i].name, clients[i].name);
                EXPECT_EQ(table.clients[i].requests, clients[i].requests);
                char share[32];
                std::snprintf(share, sizeof share, "%.1f", 100.0 * double(clients[i].requests) / double(since_start));
                EXPECT_EQ(table.clients[i].share, share) << clients[i].name;
            }
        };
        table_of(t[period], "requests_delta");
        EXPECT_TRUE(t[period].heading.starts_with("period " + std::to_string(period + 1) + "/4, to ")) << t[period].heading;
        EXPECT_NE(t[period].heading.find(": " + grouped(t[period].all.requests) + " requests ("), std::string::npos)
            << t[period].heading;
        EXPECT_NE(t[period].heading.find(", " + std::to_string(objects.size()) + " JSON lines ("), std::string::npos)
            << t[period].heading;
        if (++period == exports.size()) table_of(totals, "requests");
    }
}

// The workload depends on the seed only: the comprehensive cubes' totals
// (the plain fields of the last export, bytes aside, and the totals table
// without its top clients) come out the same however the events are split
// between threads and intervals.
TEST(DemoCli, ComprehensiveTotalsDoNotDependOnTheThreadCount) {
    const auto totals = [](const std::string& args) {
        const file_run f = run_to_file(args);
        EXPECT_EQ(f.r.status, 0) << f.r.err;
        std::vector<json> objects = parse_lines(f.jsonl);
        std::vector<std::string> kept;
        for (json& o : objects) {
            if (o["tags"]["view"] == "top_clients" || o["timestamp_ms"] != objects.back()["timestamp_ms"]) continue;
            json& fields = o["fields"];
            for (auto it = fields.begin(); it != fields.end();)
                it = it.key() == "bytes" || it.key().ends_with("_delta") ? fields.erase(it) : std::next(it);
            kept.push_back(o.dump());
        }
        std::sort(kept.begin(), kept.end());
        const std::string report = f.r.out;
        const std::size_t from = report.find("\ntotals of the run"), to = report.find("  top clients", from);
        kept.push_back(from == std::string::npos ? "" : report.substr(from, to - from));
        return kept;
    };
    const std::vector<std::string> one = totals("--threads 1 --events 20000 --periods 2 --seed 3");
    EXPECT_GT(one.size(), 1u);
    EXPECT_NE(one.back(), "");
    EXPECT_EQ(one, totals("--threads 5 --events 20000 --periods 2 --seed 3"));
    EXPECT_NE(one, totals("--threads 1 --events 20000 --periods 2 --seed 4"));
}

TEST(DemoCli, NoEventsExportsNothingAndSucceeds) {
    const file_run f = run_to_file("--events 0 --periods 2");
    EXPECT_EQ(f.r.status, 0) << f.r.err;
    EXPECT_EQ(f.jsonl, "");
    EXPECT_NE(f.r.out.find("nothing recorded yet"), std::string::npos) << f.r.out;
    EXPECT_TRUE(tables(f.r.out).empty()) << f.r.out;
}

}  // namespace
