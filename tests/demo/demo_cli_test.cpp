// The demo program as its users meet it: options, exit statuses, and the
// JSON lines it writes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

struct run_result {
    int status = -1;
    std::string out, err;
};

run_result run_demo(const std::string& args) {
    // CTest runs the cases of this file side by side: one file per run.
    static int runs = 0;
    const std::string err_file =
        ::testing::TempDir() + "demo_cli_" + std::to_string(getpid()) + "_" + std::to_string(++runs) + ".txt";
    const std::string command = std::string("'") + TALLIX_DEMO + "' " + args + " 2>'" + err_file + "'";
    run_result r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    std::ifstream err(err_file);
    std::stringstream ss;
    ss << err.rdbuf();
    r.err = ss.str();
    std::remove(err_file.c_str());
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(DemoCli, HelpExplainsEveryOption) {
    const run_result r = run_demo("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--threads", "--events", "--periods", "--seed", "--help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
}

TEST(DemoCli, BadOptionsExitWithStatus2AndAMessage) {
    for (const char* args : {"--threads 0", "--threads 257", "--threads x", "--threads 2x", "--events -1",
                             "--periods 0", "--seed 1e3", "--seed 18446744073709551616", "--bogus", "--threads",
                             "--threads=", "positional", "--help=yes"}) {
        SCOPED_TRACE(args);
        const run_result r = run_demo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
    }
}

// Every line is one JSON object; one export per period, 10 s apart, whose
// request deltas add up to the run's events. The workers record on while
// the main thread swaps, so an interval may reach into the next period and
// only the sum is exact. The bytes counter is registered half-way: it never
// shows before, and from the first export that carries it (as many as the
// workers recorded after the swap that brought it, which a short run may
// leave at none) every later one carries it.
TEST(DemoCli, WritesOneJsonObjectPerLineWithDeltasThatAddUp) {
    const run_result r = run_demo("--threads 3 --events 30001 --periods 4 --seed 7");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("summary:"), std::string::npos);
    EXPECT_NE(r.err.find("matches the generated workload"), std::string::npos);

    std::map<std::int64_t, std::int64_t> requests_per_period;  // by timestamp_ms
    std::map<std::int64_t, bool> bytes_per_period;
    for (const std::string& line : lines(r.out)) {
        const json o = json::parse(line);
        ASSERT_TRUE(o.is_object()) << line;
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
    // The summary says how many events were counted with their bytes.
    EXPECT_EQ(bytes_seen, r.err.find("bytes: counted for 0 ") == std::string::npos) << r.err;
}

// The workload depends on the seed only: the comprehensive cubes' totals
// (the plain fields of the last export, bytes aside) come out the same
// however the events are split between threads and intervals.
TEST(DemoCli, ComprehensiveTotalsDoNotDependOnTheThreadCount) {
    const auto totals = [](const std::string& args) {
        const run_result r = run_demo(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> objects;
        for (const std::string& line : lines(r.out)) objects.push_back(json::parse(line));
        std::vector<std::string> kept;
        for (json& o : objects) {
            if (o["tags"]["view"] == "top_clients" || o["timestamp_ms"] != objects.back()["timestamp_ms"]) continue;
            json& fields = o["fields"];
            for (auto it = fields.begin(); it != fields.end();)
                it = it.key() == "bytes" || it.key().ends_with("_delta") ? fields.erase(it) : std::next(it);
            kept.push_back(o.dump());
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    };
    const std::vector<std::string> one = totals("--threads 1 --events 20000 --periods 2 --seed 3");
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, totals("--threads 5 --events 20000 --periods 2 --seed 3"));
    EXPECT_NE(one, totals("--threads 1 --events 20000 --periods 2 --seed 4"));
}

TEST(DemoCli, NoEventsExportsNothingAndSucceeds) {
    const run_result r = run_demo("--events 0 --periods 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
