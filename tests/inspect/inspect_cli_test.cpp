// tallix-inspect as its users meet it: on exports the library wrote, printed
// and merged across hosts and periods (checked against tallix_merge of the
// instances), and on broken input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tallix/tallix.h"
#include "test_util.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order written
using test::c_text;
using test::instance_ptr;

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "inspect_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the tool with the arguments (a shell command line's words).
run_result inspect(const std::string& args) {
    static int runs = 0;
    const std::string err_file = temp_path("err_" + std::to_string(++runs));
    const std::string command = std::string("'") + TALLIX_INSPECT + "' " + args + " 2>'" + err_file + "'";
    run_result r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.err = slurp(err_file);
    std::remove(err_file.c_str());
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The layout every "host" and "period" shares: a cube per service, a
// counter, an HLL and a histogram.
struct layout {
    int precision = 12;
    int64_t highest = 3600000000;
};

struct metrics {
    int requests, users, latency;
};

instance_ptr make(const layout& l, metrics* m) {
    instance_ptr t = test::make_instance();
    m->requests = tallix_register_counter(t.get(), "requests");
    m->users = tallix_register_hll(t.get(), "users", static_cast<uint8_t>(l.precision));
    m->latency = tallix_register_hist(t.get(), "latency_us", 1, l.highest, 3);
    for (const char* svc : {"api", "web"}) {
        tallix_tag shared = test::str_tag("service", svc);
        EXPECT_GE(tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    }
    return t;
}

// Records events seed .. seed + n - 1: endpoints and status codes spread over
// a few cells per cube, users overlapping between seeds.
void record(tallix* t, const metrics& m, int seed, int n) {
    static const char* const endpoints[] = {"/login", "/search", "/cart"};
    for (int i = seed; i < seed + n; ++i) {
        const int cube = i % 2;
        tallix_tag tags[2] = {test::str_tag("endpoint", endpoints[i % 3]), test::int_tag("status", i % 7 ? 200 : 500)};
        ASSERT_EQ(tallix_counter_incrby(t, cube, m.requests, tags, 2, 1 + (i % 5) * 1000), TX_OK);
        const std::string user = test::numbered("user-", i % 4000);
        ASSERT_EQ(tallix_hll_add(t, cube, m.users, tags, 2, user.data(), user.size()), TX_OK);
        ASSERT_EQ(tallix_hist_record(t, cube, m.latency, tags, 2, 50 + (i * 7919) % 200000), TX_OK);
    }
}

// The export of an instance as JSON lines: one object per line, or the one
// array text of tallix_json_exporter_export.
std::string export_lines(const tallix* t, const tallix_tag* global, size_t n_global, long sec, bool as_array) {
    tallix_json_exporter* e = tallix_json_exporter_new();
    tallix_json_exporter_set_name(e, "shop");
    if (n_global != 0) tallix_json_exporter_set_global_tag(e, global, n_global);
    std::string out;
    if (as_array) {
        c_text text(tallix_json_exporter_export(e, t, timeval{sec, 0}));
        if (text) out = std::string(text.get()) + "\n";
    } else {
        char** texts = nullptr;
        size_t n = 0;
        tallix_json_exporter_export_array(e, t, timeval{sec, 0}, &texts, &n);
        for (size_t i = 0; i < n; ++i) {
            out += texts[i];
            out += '\n';
            std::free(texts[i]);
        }
        std::free(texts);
    }
    tallix_json_exporter_free(e);
    return out;
}

// Objects keyed by name and tags, in the text the tool and the export write them.
std::map<std::string, json> by_cell(const std::string& jsonl) {
    std::map<std::string, json> out;
    for (const std::string& line : lines(jsonl)) {
        const json j = json::parse(line);
        for (const json& o : j.is_array() ? j : json::array({j})) out[o["name"].dump() + o["tags"].dump()] = o;
    }
    return out;
}

// The merged output equals the export of the merged instance, field for
// field: the same counters, and the same blob texts byte for byte.
void expect_same_objects(const std::string& tool, const std::string& library, int64_t timestamp_ms) {
    const auto got = by_cell(tool);
    const auto want = by_cell(library);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (const auto& [cell, o] : want) {
        SCOPED_TRACE(cell);
        ASSERT_EQ(got.count(cell), 1u);
        EXPECT_EQ(got.at(cell)["fields"], o["fields"]);
        EXPECT_EQ(got.at(cell)["timestamp_ms"], timestamp_ms);
        for (const auto& [name, value] : got.at(cell)["fields"].items()) {
            if (!value.is_string()) continue;
            const std::string blob = value;  // what the decoders read back
            if (tallix_is_hll(blob.c_str())) {
                EXPECT_GE(tallix_hll_base64_to_count(blob.c_str()), 0.0) << name;
            } else {
                hdr_histogram* h = tallix_histogram_base64_decode(blob.c_str());
                EXPECT_NE(h, nullptr) << name;
                tallix_histogram_free(h);
            }
        }
    }
}

}  // namespace

TEST(InspectCli, PrintsCountersEstimatesWithBoundsAndPercentiles) {
    metrics m{};
    instance_ptr t = make({}, &m);
    record(t.get(), m, 0, 3000);
    const std::string path = temp_path("print.jsonl");
    const std::string text = export_lines(t.get(), nullptr, 0, 1700000000, false);
    write_file(path, text);

    const run_result r = inspect("--stddevs 3 '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;
    for (const auto& [cell, o] : by_cell(text)) {
        SCOPED_TRACE(cell);
        EXPECT_NE(out.find("shop " + o["tags"].dump() + " timestamp_ms=1700000000000\n"), std::string::npos);
        const json& f = o["fields"];
        EXPECT_NE(out.find("  requests  counter  " + std::to_string(f["requests"].get<int64_t>()) + "\n"),
                  std::string::npos);
        const std::string users = f["users"];
        tallix_hll_estimate e;
        ASSERT_EQ(tallix_hll_blob_estimate(users.c_str(), 3, &e), TX_OK);
        char expected[200];
        std::snprintf(expected, sizeof expected,
                      "  users  HyperLogLog  %.1f [%.1f, %.1f] (3 standard errors of 1.62 %%, precision 12)\n",
                      e.estimate, e.lower, e.upper);
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
        const std::string latency = f["latency_us"];
        hdr_histogram* h = tallix_histogram_base64_decode(latency.c_str());
        ASSERT_NE(h, nullptr);
        const std::string hist = "  latency_us  histogram  count=" +
                                 std::to_string(tallix_histogram_value_total_count(h)) +
                                 " p50=" + std::to_string(tallix_histogram_value_at_percentile(h, 50)) +
                                 " p90=" + std::to_string(tallix_histogram_value_at_percentile(h, 90)) +
                                 " p99=" + std::to_string(tallix_histogram_value_at_percentile(h, 99)) +
                                 " max=" + std::to_string(tallix_histogram_value_max(h)) + "\n";
        tallix_histogram_free(h);
        EXPECT_NE(out.find(hist), std::string::npos) << hist;
    }
    // The same from standard input.
    const run_result piped = inspect("--stddevs 3 < '" + path + "'");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, out);
    std::remove(path.c_str());
}

// Two hosts export the same period with a global tag "host"; merged without
// it, they are what tallix_merge of the two instances exports.
TEST(InspectCli, MergeAcrossHostsIsTheMergeOfTheInstances) {
    metrics m{};
    instance_ptr a = make({}, &m);
    instance_ptr b = make({}, &m);
    record(a.get(), m, 0, 4000);
    record(b.get(), m, 2500, 3000);
    const tallix_tag host_a = test::str_tag("host", "a"), host_b = test::str_tag("host", "b");
    const std::string fa = temp_path("host_a.jsonl"), fb = temp_path("host_b.jsonl"), merged = temp_path("hosts.jsonl");
    write_file(fa, export_lines(a.get(), &host_a, 1, 1700000060, false));
    write_file(fb, export_lines(b.get(), &host_b, 1, 1700000061, true));

    const run_result r = inspect("--merge --drop-tag host -o '" + merged + "' '" + fa + "' '" + fb + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(tallix_merge(a.get(), b.get()), TX_OK);
    expect_same_objects(slurp(merged), export_lines(a.get(), nullptr, 0, 0, false), 1700000061000);

    // Without dropping the tag each host keeps its own objects: nothing is combined.
    const run_result apart = inspect("--merge '" + fa + "' '" + fb + "'");
    EXPECT_EQ(apart.status, 0);
    EXPECT_EQ(by_cell(apart.out).size(), by_cell(slurp(fa)).size() + by_cell(slurp(fb)).size());
    for (const std::string& f : {fa, fb, merged}) std::remove(f.c_str());
}

// One host exports two periods; merged, they are what tallix_merge of the two
// periods' instances exports, with the later time stamp.
TEST(InspectCli, MergeAcrossPeriodsIsTheMergeOfTheInstances) {
    metrics m{};
    instance_ptr first = make({}, &m);
    instance_ptr second = make({}, &m);
    record(first.get(), m, 0, 3000);
    record(second.get(), m, 100000, 500);  // other users, fewer cells
    const std::string f1 = temp_path("period_1.jsonl"), f2 = temp_path("period_2.jsonl");
    write_file(f1, export_lines(first.get(), nullptr, 0, 1700000000, true));
    write_file(f2, export_lines(second.get(), nullptr, 0, 1700000060, false));

    const run_result r = inspect("-m - '" + f2 + "' < '" + f1 + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tallix_merge(first.get(), second.get()), TX_OK);
    expect_same_objects(r.out, export_lines(first.get(), nullptr, 0, 0, false), 1700000060000);
    for (const std::string& f : {f1, f2}) std::remove(f.c_str());
}

// Broken lines, bad blobs, mixed precisions and values of different kinds:
// each reported with its file and line, the rest read and merged, exit 1.
TEST(InspectCli, BadInputIsReportedWithItsLineAndTheRestGoesOn) {
    metrics m12{}, m10{};
    instance_ptr p12 = make({12, 1000}, &m12);
    instance_ptr p10 = make({10, 3600000000}, &m10);
    record(p12.get(), m12, 0, 600);
    record(p10.get(), m10, 0, 600);
    const std::vector<std::string> good12 = lines(export_lines(p12.get(), nullptr, 0, 1700000000, false));
    const std::vector<std::string> good10 = lines(export_lines(p10.get(), nullptr, 0, 1700000000, false));
    ASSERT_GE(good12.size(), 2u);
    const json first = json::parse(good12[0]);

    json bad_hll = first;  // register 0 above the largest rank of precision 12
    bad_hll["fields"]["users"] = "AQw/AAAA";
    json counter_as_blob = first;
    counter_as_blob["fields"]["requests"] = first["fields"]["latency_us"];
    json no_fields = first;
    no_fields.erase("fields");
    const std::string bad = temp_path("bad.jsonl"), other = temp_path("other.jsonl");
    write_file(bad, good12[0] + "\n" +                                            // 1
                        "{\"name\":\"shop\",\"tags\":{\n" +                      // 2: cut short
                        bad_hll.dump() + "\n" +                                 // 3
                        "\n" +                                                  // 4: empty, skipped
                        counter_as_blob.dump() + "\n" +                         // 5
                        no_fields.dump() + "\n" +                               // 6
                        "[" + good12[1] + ",17]\n");                            // 7: object 2 is no object
    // The same cells at precision 10 and with a wider histogram.
    write_file(other, good10[0] + "\n");

    const run_result r = inspect("--merge '" + bad + "' '" + other + "' '" + temp_path("missing.jsonl") + "'");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines(r.err);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {bad + ":2: ", "not JSON"},
        {bad + ":3: ", "field \"users\": not a valid HyperLogLog blob"},
        {bad + ":5: ", "field \"requests\" of shop"},
        {bad + ":6: ", "no \"fields\" object"},
        {bad + ":7: object 2: ", "not a JSON object"},
        {other + ":1: ", "HyperLogLog precision 10 cannot be united with precision 12 (at " + bad + ":1)"},
        {other + ":1: ", "values beyond the range of the histogram at " + bad + ":1 left out"},
        {temp_path("missing.jsonl") + ": ", "cannot read"},
    };
    ASSERT_EQ(err.size(), expected.size()) << r.err;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(err[i].rfind("tallix-inspect: " + expected[i].first, 0), 0u) << err[i];
        EXPECT_NE(err[i].find(expected[i].second), std::string::npos) << err[i];
    }
    EXPECT_NE(r.err.find("is a histogram here but a counter at " + bad + ":1; left out"), std::string::npos);

    // What could be read was merged: line 1 with the readable fields of lines 3
    // and 5 (the counter from line 3 only) and line 7's first object; the
    // precision-10 sketch was left out as tallix_merge leaves it.
    const auto out = by_cell(r.out);
    const json& merged = out.at(first["name"].dump() + first["tags"].dump());
    EXPECT_EQ(merged["fields"]["users"], first["fields"]["users"]);
    EXPECT_EQ(merged["fields"]["requests"], 2 * first["fields"]["requests"].get<int64_t>() +
                                                json::parse(good10[0])["fields"]["requests"].get<int64_t>());
    EXPECT_EQ(out.count(json::parse(good12[1])["name"].dump() + json::parse(good12[1])["tags"].dump()), 1u);
    for (const std::string& f : {bad, other}) std::remove(f.c_str());
}

TEST(InspectCli, UsageErrorsAndHelp) {
    const run_result help = inspect("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--merge", "--drop-tag", "--stddevs", "--output", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const run_result version = inspect("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("tallix-inspect (libtallix4 ") + tallix_version_string() + ")\n");
    for (const char* args : {"--frobnicate", "--stddevs", "--stddevs -1", "--stddevs x", "--drop-tag host",
                             "--output /nonexistent/dir/file -m"}) {
        const run_result r = inspect(std::string(args) + " < /dev/null");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("tallix-inspect: "), std::string::npos) << args;
    }
    // Empty input is no error.
    const run_result empty = inspect("--merge < /dev/null");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}
