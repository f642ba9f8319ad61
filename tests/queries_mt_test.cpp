// Threads that read one instance at once, while none writes it, all get the
// answers of a single reader: every query, the listing calls, the exporter
// (one per thread), and fork, merge and calibration from the instance as
// source. Run under ThreadSanitizer, the test also shows that reads write
// nothing shared.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using test::dbl_tag;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

constexpr int kThreads = 6;
// A thread makes 8 × 217 = 1736 reads: three for each of the 63 cells, one for each of the 24
// top-K names, and four that look at the instance as a whole.
constexpr int kRounds = 8;

struct exporter_deleter {
    void operator()(tallix_json_exporter* e) const { tallix_json_exporter_free(e); }
};
using exporter_ptr = std::unique_ptr<tallix_json_exporter, exporter_deleter>;

std::string tag_text(const tallix_tag* tags, size_t n) {
    std::ostringstream os;
    test::print_tags(os, tags, n);
    return os.str();
}

// Takes over the list and frees it, so the caller must not touch it afterwards. The count in front
// separates an empty list from one holding a cell without tags. Cells stay in the order the
// library returned them, so a different order counts as a different answer.
std::string cells_text(tallix_tag_list* cells, size_t n) {
    std::string out = std::to_string(n) + ":";
    for (size_t i = 0; i < n; ++i) out += tag_text(cells[i].tag, cells[i].n_tag);
    tallix_tag_list_arr_free(cells, n);
    return out;
}

// Frees the array too. Ids 4 and 7 give "2:4,7,"; with n of 0 the array is never read, and a null
// pointer is fine for free.
std::string ids_text(int* ids, size_t n) {
    std::string out = std::to_string(n) + ":";
    for (size_t i = 0; i < n; ++i) out += std::to_string(ids[i]) + ",";
    std::free(ids);
    return out;
}

// The instance every thread reads: a comprehensive cube with counters,
// distinct counts and histograms, cells whose keys fit a query's stack
// buffer, a thread's spill buffer, or neither; and a top-K cube.
struct shared_instance {
    instance_ptr t = make_instance();
    int web = -1, top = -1, hits = -1, users = -1, lat = -1;
    // The tags in cells are built from raw c_str() pointers into these strings, which is why they
    // are members rather than locals of the constructor.
    const std::string mid = std::string(2000, 'm'), huge = std::string(100000, 'h');
    std::vector<std::vector<tallix_tag>> cells;
    std::map<size_t, int64_t> hits_of;  // cell index -> hits recorded
    std::vector<std::string> top_names;

    // Does all the writing to the instance. Once it returns, the test only reads, which is the
    // condition under which the threads may share it.
    shared_instance() {
        const tallix_tag s_web = str_tag("service", "web"), s_top = str_tag("service", "top");
        web = tallix_create_cube(t.get(), &s_web, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        top = tallix_create_cube(t.get(), &s_top, 1, SAMPLING_MODE_TOPK, 8);
        hits = tallix_register_counter(t.get(), "hits");
        users = tallix_register_hll(t.get(), "users", 12);
        lat = tallix_register_hist(t.get(), "lat", 1, 10000000, 3);
        tallix_cube_set_primary_metric(t.get(), top, hits);
        // For example, i = 5 gives code 205, path "/a" and r 1.25. The code alone makes each of
        // these 60 keys distinct.
        for (int i = 0; i < 60; ++i)
            cells.push_back({int_tag("code", 200 + i), str_tag("path", i % 2 ? "/a" : "/b"), dbl_tag("r", i / 4.0)});
        cells.push_back({str_tag("long", mid.c_str())});
        cells.push_back({str_tag("longer", huge.c_str())});
        // The cell with no tags at all, at index 62; its data() pointer may be null with a size of
        // 0.
        cells.push_back({});
        for (size_t c = 0; c < cells.size(); ++c) {
            const auto& tags = cells[c];
            // Cell c is written 1 + c % 5 times with c + 1 hits each: cell 7 gets three writes of
            // 8, so hits_of[7] ends at 24.
            for (int k = 0; k < 1 + int(c % 5); ++k) {
                tallix_counter_incrby(t.get(), web, hits, tags.data(), tags.size(), int64_t(c) + 1);
                hits_of[c] += int64_t(c) + 1;
                // k stays below 5, so steps of 31 keep the users of different cells apart.
                const std::string user = test::numbered("u", int64_t(c) * 31 + k);
                tallix_hll_add(t.get(), web, users, tags.data(), tags.size(), user.data(), user.size());
                tallix_hist_record(t.get(), web, lat, tags.data(), tags.size(), 100 * int64_t(c) + k);
            }
        }
        for (int i = 0; i < 24; ++i) top_names.push_back(test::numbered("key-", i));
        for (int i = 0; i < 24; ++i) {
            const tallix_tag tag = str_tag("name", top_names[size_t(i)].c_str());
            // Keys 0, 8 and 16 get 1001 hits; the others get 1 + i, from 2 to 24, so three keys
            // stand far above the rest.
            tallix_counter_incrby(t.get(), top, hits, &tag, 1, 1 + (i % 8 == 0 ? 1000 : i));
        }
    }
};

// One read of the instance, as text.
using probe = std::function<std::string(const tallix*)>;

// Builds the reads as closures that return text, so that one string comparison covers return
// codes, values and blobs alike. They keep references and tag pointers into s: it must outlive
// them, and its cells and top_names must not change after this call.
std::vector<probe> probes(const shared_instance& s) {
    std::vector<probe> out;
    for (size_t c = 0; c < s.cells.size(); ++c) {
        // The list is captured by value, but its tag pointer still leads into s.cells. The cast is
        // needed because the list type holds a non-const pointer.
        const tallix_tag_list list{const_cast<tallix_tag*>(s.cells[c].data()), s.cells[c].size()};
        out.push_back([&s, list](const tallix* t) {
            int64_t v = 0;
            const int rc = tallix_counter_get(t, s.web, s.hits, &list, &v);
            double users = 0;
            const int rc_hll = tallix_hll_get(t, s.web, s.users, &list, &users);
            std::ostringstream os;
            // 17 significant digits tell any two different doubles apart, so even a last-bit
            // difference shows in the text.
            os.precision(17);
            os << rc << "/" << v << " " << rc_hll << "/" << users << " "
               << tallix_hist_value_at_percentile(t, s.web, s.lat, &list, 50.0) << " "
               << tallix_hist_count_le_value(t, s.web, s.lat, &list, 3000);
            return os.str();
        });
        for (int metric : {s.users, s.lat}) {
            out.push_back([&s, list, metric](const tallix* t) {
                char* blob = nullptr;
                size_t size = 0;
                tallix_get_serialized_blob(t, s.web, metric, &list, &blob, &size);
                std::string text = blob != nullptr ? std::string(blob, size) : "-";
                std::free(blob);
                return text;
            });
        }
    }
    for (const std::string& name : s.top_names) {
        // name refers to the element of top_names, not to a loop copy, so the capture by reference
        // stays valid after the loop.
        out.push_back([&s, &name](const tallix* t) {
            const tallix_tag tag = str_tag("name", name.c_str());
            const tallix_tag_list list{const_cast<tallix_tag*>(&tag), 1};
            int64_t v = 0;
            const int rc = tallix_counter_get(t, s.top, s.hits, &list, &v);
            std::ostringstream os;
            os << rc << "/" << v;
            return os.str();
        });
    }
    out.push_back([](const tallix* t) {
        const tallix_tag web = str_tag("service", "web"), top = str_tag("service", "top"), none = str_tag("service", "x");
        std::ostringstream os;
        os << tallix_find_cube(t, &web, 1) << " " << tallix_find_cube(t, &top, 1) << " " << tallix_find_cube(t, &none, 1)
           << " " << tallix_find_cube(t, nullptr, 0);
        return os.str();
    });
    out.push_back([&s](const tallix* t) {
        std::string text;
        for (int cube : {s.web, s.top}) {
            tallix_tag_list* cells = nullptr;
            size_t n = 0;
            tallix_get_cells_used_by_cube(t, cube, &cells, &n);
            // The list is consumed here, before the same variables receive the next one.
            text += cells_text(cells, n);
            for (int metric : {s.hits, s.users, s.lat}) {
                tallix_get_cells_used_by_metric(t, cube, metric, &cells, &n);
                text += cells_text(cells, n);
            }
            int* ids = nullptr;
            size_t n_ids = 0;
            // The call that fills ids stands in its own statement: within one expression, ids_text
            // could be evaluated before it.
            text += std::to_string(tallix_get_metrics_used_by_cube(t, cube, &ids, &n_ids));
            text += ids_text(ids, n_ids);
            tallix_tag_list* shared = tallix_get_shared_tags(t, cube);
            text += tag_text(shared->tag, shared->n_tag);
            tallix_tag_list_arr_free(shared, 1);
            std::ostringstream os;
            os << " " << tallix_get_used_sampling(t, cube) << " " << tallix_get_cube_version(t, cube);
            text += os.str();
        }
        int* ids = nullptr;
        size_t n_ids = 0;
        tallix_get_metrics(t, &ids, &n_ids);
        text += ids_text(ids, n_ids);
        // Three metrics are registered and four ids asked for, so at least one lookup is for an id
        // without a metric.
        for (int m = 0; m < 4; ++m) {
            const char* name = tallix_get_metric_name(t, m);
            text += std::string(name != nullptr ? name : "-") + std::to_string(tallix_get_metric_type(t, m));
        }
        int* cubes = nullptr;
        int n_cube = 0;
        tallix_get_cubes(t, &cubes, &n_cube);
        return text + ids_text(cubes, size_t(n_cube)) + std::to_string(tallix_get_version(t));
    });
    // An exporter of the thread's own, with deltas: two exports.
    out.push_back([](const tallix* t) {
        // Deltas depend on what an exporter has exported before. A new one for each call starts
        // every read from the same state, so its text can match the expected one.
        exporter_ptr e(tallix_json_exporter_new());
        tallix_json_exporter_set_name(e.get(), "reads");
        const tallix_tag global = str_tag("host", "h1");
        tallix_json_exporter_set_global_tag(e.get(), &global, 1);
        tallix_json_exporter_enable_delta(e.get());
        std::string text;
        // Fixed times instead of the clock keep the exports repeatable.
        for (long sec : {10, 20}) {
            test::c_text json(tallix_json_exporter_export(e.get(), t, {sec, 0}));
            text += json ? json.get() : "null";
        }
        char** texts = nullptr;
        size_t n = 0;
        tallix_json_exporter_export_array(e.get(), t, {30, 0}, &texts, &n);
        for (size_t i = 0; i < n; ++i) {
            text += texts[i];
            std::free(texts[i]);
        }
        std::free(texts);
        return text;
    });
    // The instance as the source of a fork, a merge and a calibration.
    out.push_back([](const tallix* t) {
        // The fork and both targets belong to the calling thread; only t is shared, and it is only
        // read.
        instance_ptr fork(tallix_fork(t));
        instance_ptr merged = make_instance();
        const int rc_merge = tallix_merge(merged.get(), t);
        instance_ptr replica = make_instance();
        const int rc_cal = tallix_calibrate(t, replica.get());
        std::ostringstream os;
        os << test::snapshot_with_blobs(fork.get()) << rc_merge << test::snapshot_with_blobs(merged.get()) << rc_cal
           << test::snapshot_with_blobs(replica.get());
        return os.str();
    });
    return out;
}

}  // namespace

// Collects every answer on one thread first, then lets all threads repeat the reads and compare.
// The expected strings are complete before the first thread starts and are only read from then on,
// so they need no lock.
TEST(ConcurrentReads, EveryReaderGetsTheAnswersOfASingleOne) {
    const shared_instance s;
    const tallix* t = s.t.get();
    const std::vector<probe> reads = probes(s);
    std::vector<std::string> expected;
    for (const probe& p : reads) expected.push_back(p(t));
    const std::string before = test::snapshot_with_blobs(t);

    // The single reader's counters are what was recorded.
    for (const auto& [c, hits] : s.hits_of) {
        const tallix_tag_list list{const_cast<tallix_tag*>(s.cells[c].data()), s.cells[c].size()};
        int64_t v = 0;
        ASSERT_EQ(tallix_counter_get(t, s.web, s.hits, &list, &v), TX_OK) << c;
        EXPECT_EQ(v, hits) << c;
    }

    // Each thread writes only its own element of these two vectors, and neither is resized while
    // threads run, so no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::string> first(kThreads);
    // Holds every thread until all six have arrived, so that early ones do not finish their reads
    // alone.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // k is copied because the loop goes on changing it; the rest is captured by reference and
        // lives until after the joins.
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            // Each thread goes through the reads from another place, so that
            // different reads meet.
            for (int r = 0; r < kRounds; ++r) {
                for (size_t j = 0; j < reads.size(); ++j) {
                    // Multiplying before dividing spreads the starts evenly: with 217 reads,
                    // thread 1 begins at 36 and thread 5 at 180, wrapping to 0 at j = 37. Every
                    // thread still covers each read once a round.
                    const size_t i = (j + size_t(k) * reads.size() / kThreads) % reads.size();
                    if (reads[i](t) == expected[i]) continue;
                    // Only the first differing read is kept for the message; later ones just raise
                    // the count.
                    if (mismatches[size_t(k)]++ == 0) first[size_t(k)] = "read " + std::to_string(i);
                }
            }
        });
    }
    // The joins must come before the checks: they make the threads' writes to mismatches and first
    // visible here.
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(mismatches[size_t(k)], 0) << "thread " << k << ": " << first[size_t(k)];
    // Catches a read that changed the instance even if every answer agreed.
    EXPECT_EQ(test::snapshot_with_blobs(t), before);
}
