// The C++ interface and memory: recording into existing cells allocates
// nothing, and where it must allocate (more tags or longer views than its
// stack buffers hold, lists, texts) running out is reported as errc::failed
// and changes nothing.
#include "alloc_hooks.h"

#include <tallix/tallix.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tallix4;

struct CppAlloc : ::testing::Test {
    instance inst = instance::create().value();
    cube web = inst.create_cube({{"service", "web"}}).value();
    counter hits = inst.register_counter("hits").value();
    hll users = inst.register_hll("users", 10).value();
    histogram latency = inst.register_histogram("latency_us", 1, 1000000, 3).value();
    const std::string path = "/login";
    const std::string buffer = std::string(480, 'v') + "|tail";  // views into it are not zero-terminated
    std::vector<std::string> keys;

    // Sixteen tags and 480 bytes of views: the most the stack buffers take.
    std::vector<tag> widest() {
        std::vector<tag> tags{{std::string_view(buffer).substr(0, 480), 1}};
        for (int k = 1; k < 16; ++k) tags.emplace_back(keys[static_cast<std::size_t>(k)], k);
        return tags;
    }

    void SetUp() override {
        for (int k = 0; k < 40; ++k) keys.push_back("key" + std::to_string(k));
        ASSERT_TRUE(inst.incr(web, hits, {{"endpoint", "/login"}, {"status", 200}}));
        ASSERT_TRUE(inst.incr(web, hits, widest()));
        ASSERT_TRUE(inst.add(web, users, {{"endpoint", "/login"}}, "ann"));
        ASSERT_TRUE(inst.record(web, latency, {{"endpoint", "/login"}}, 250));
    }
};

TEST_F(CppAlloc, RecordingIntoExistingCellsAllocatesNothing) {
    const std::vector<tag> wide = widest();
    const std::string_view path_view = std::string_view("endpoint=/login").substr(9);
    // The slots the loop records into exist: a new slot may grow a compact histogram.
    for (int round = 0; round < 100; ++round) ASSERT_TRUE(inst.record(web, latency, {{"endpoint", path}}, 250 + round));
    alloc_hooks::arm();
    for (int round = 0; round < 100; ++round) {
        EXPECT_TRUE(inst.incr(web, hits, {{"endpoint", "/login"}, {"status", 200}}));
        EXPECT_TRUE(inst.incr(web, hits, {{"endpoint", path}, {"status", 200}}, 2));
        EXPECT_TRUE(inst.incr(web, hits, {{std::string_view("endpoint"), path_view}, {"status", 200}}));
        EXPECT_TRUE(inst.set(web, hits, wide, round));
        EXPECT_TRUE(inst.add(web, users, {{"endpoint", path_view}}, "ann"));
        EXPECT_TRUE(inst.record(web, latency, {{"endpoint", path}}, 250 + round));
        EXPECT_TRUE(inst.get(web, hits, {{"endpoint", path_view}, {"status", 200}}));
        EXPECT_TRUE(inst.estimate(web, users, {{"endpoint", path}}));
        EXPECT_TRUE(inst.value_at_percentile(web, latency, {{"endpoint", path}}, 99));
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    EXPECT_EQ(inst.get(web, hits, {{"endpoint", path}, {"status", 200}}).value(), 1 + 100 * 4);
}

// Past the stack buffers the tags go to the heap; when that fails the call
// reports it and records nothing.
TEST_F(CppAlloc, TagsBeyondTheStackBuffersReportFailureWhenMemoryRunsOut) {
    std::vector<tag> many;
    for (const std::string& k : keys) many.emplace_back(k, 1);  // 40 tags
    const std::vector<tag> long_view{{"endpoint", std::string_view(buffer)}, {"more", std::string_view(buffer).substr(0, 100)}};
    for (const std::vector<tag>* tags : {&std::as_const(many), &long_view}) {
        alloc_hooks::arm(1);
        const status s = inst.incr(web, hits, *tags);
        EXPECT_GE(alloc_hooks::disarm(), 1);
        EXPECT_EQ(s.error(), errc::failed);
        EXPECT_EQ(inst.get(web, hits, *tags).error(), errc::invalid_tag);  // nothing recorded
        ASSERT_TRUE(inst.incr(web, hits, *tags, 7));
        EXPECT_EQ(inst.get(web, hits, *tags).value(), 7);
    }
}

enum class outcome { full, wrong, failed, other };

template <class T, class F>
outcome judge(const result<T>& r, F is_full) {
    if (r.ok()) return is_full(r.value()) ? outcome::full : outcome::wrong;
    return r.error() == errc::failed ? outcome::failed : outcome::other;
}

// Every call that builds a list or a text, with each of its allocations
// failing in turn: errc::failed or the full answer (the library may also
// get by without a failed allocation), never a partial answer reported as
// success; and once no allocation fails, the full answer.
TEST_F(CppAlloc, ListsAndTextsReportFailureWhenMemoryRunsOut) {
    struct call {
        const char* name;
        std::function<outcome()> run;
    };
    const std::vector<tag> login{{"endpoint", "/login"}};
    const std::string users_blob = inst.blob(web, users, login).value();
    const std::string latency_blob = inst.blob(web, latency, login).value();
    const std::vector<call> calls = {
        {"cubes", [&] { return judge(inst.cubes(), [&](const auto& v) { return v.size() == 1; }); }},
        {"metrics", [&] { return judge(inst.metrics(), [&](const auto& v) { return v.size() == 3; }); }},
        {"metrics_used_by", [&] { return judge(inst.metrics_used_by(web), [&](const auto& v) { return v.size() == 3; }); }},
        {"metric_name", [&] { return judge(inst.metric_name(users), [&](const auto& v) { return v == "users"; }); }},
        {"shared_tags", [&] { return judge(inst.shared_tags(web), [&](const auto& v) { return v.size() == 1; }); }},
        {"cells", [&] { return judge(inst.cells(web), [&](const auto& v) { return v.size() == 3; }); }},
        {"hll blob", [&] { return judge(inst.blob(web, users, login), [&](const auto& v) { return v == users_blob; }); }},
        {"histogram blob",
         [&] { return judge(inst.blob(web, latency, login), [&](const auto& v) { return v == latency_blob; }); }},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.name);
        for (long n = 1;; ++n) {
            alloc_hooks::arm(n);
            const outcome o = c.run();
            const long seen = alloc_hooks::disarm();
            if (seen < n) {
                EXPECT_EQ(o, outcome::full);
                break;
            }
            ASSERT_TRUE(o == outcome::failed || o == outcome::full) << "allocation " << n << ": " << int(o);
        }
    }
}

// An export that fails for memory never comes back as an empty success from
// an instance that holds cells. (The exporter leaves out of a cell's fields
// a value it cannot read, so a failed allocation may also cost one field.)
TEST_F(CppAlloc, ExportsOfCellsNeverComeBackEmptyWhenMemoryRunsOut) {
    exporter ex = exporter::create().value();
    const std::string full = ex.json(inst, timeval{1, 0}).value();
    ASSERT_FALSE(full.empty());
    long failed = 0;
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        const result<std::string> text = ex.json(inst, timeval{1, 0});
        alloc_hooks::arm(n);
        const result<std::vector<std::string>> objects = ex.json_objects(inst, timeval{1, 0});
        if (alloc_hooks::disarm() < n) {
            EXPECT_EQ(text.value(), full);
            EXPECT_EQ(objects.value().size(), 3u);
            break;
        }
        for (const errc e : {text.error(), objects.error()}) {
            if (e == errc::failed) ++failed;
            else EXPECT_EQ(e, errc::ok) << "allocation " << n;
        }
        EXPECT_FALSE(text && text.value().empty()) << "allocation " << n;
        EXPECT_FALSE(objects && objects.value().empty()) << "allocation " << n;
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
