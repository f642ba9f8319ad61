// Allocation behaviour of the two metrics whose cells hold a structure of
// their own, the HyperLogLog sketch and the histogram, one table row each:
// recording into a cell that already has one allocates nothing, a failing
// allocation during a registration or a first recording leaves the instance
// as it was, and the blob and its decoder report a failed allocation.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "metrics/histogram_compact.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

// Parameters of a metric: a histogram's range and figures, or an HLL precision.
struct params {
    int64_t lowest, highest;
    int figures;
    uint8_t precision;
};

// What a decoder read from a blob: its figures, when it read one.
struct reading {
    bool read = false;
    std::array<double, 3> figures{};
    bool operator==(const reading&) const = default;
};

// What the tests need of one metric type.
struct kind {
    const char* name;
    params cells, other, fresh, busy, small;  // the parameter sets the tests register
    int (*register_metric)(tallix*, const char* name, const params&);
    // Records the i-th value (or key) into the cell; allocates nothing of its own.
    int (*record)(tallix*, int cube, int metric, const tallix_tag* tags, size_t n_tag, long long i);
    // A recording the metric refuses: TX_ERR_INVALID_PARAM.
    int (*refused)(tallix*, int cube, int metric, const tallix_tag* tags, size_t n_tag);
    // Appends what the queries answer about the cell after its i-th value.
    void (*answers)(const tallix*, int cube, int metric, const tallix_tag_list* cell, long long i,
                    std::vector<double>& out);
    // What the decoder reads from a blob text (allocating nothing of its own).
    reading (*decoded)(const char* blob);
};

int register_hist(tallix* t, const char* name, const params& p) {
    return tallix_register_hist(t, name, p.lowest, p.highest, p.figures);
}
int record_hist(tallix* t, int cube, int metric, const tallix_tag* tags, size_t n_tag, long long i) {
    return tallix_hist_record(t, cube, metric, tags, n_tag, i * 7919 % 100003);
}
int refuse_hist(tallix* t, int cube, int metric, const tallix_tag* tags, size_t n_tag) {
    return tallix_hist_record(t, cube, metric, tags, n_tag, -1);
}
void hist_answers(const tallix* t, int cube, int metric, const tallix_tag_list* cell, long long i,
                  std::vector<double>& out) {
    out.push_back(double(tallix_hist_value_at_percentile(t, cube, metric, cell, 99)));
    out.push_back(double(tallix_hist_value_at_percentile(t, cube, metric, cell, 50)));
    out.push_back(double(tallix_hist_count_le_value(t, cube, metric, cell, i * 31)));
}
reading hist_decoded(const char* blob) {
    hdr_histogram* h = tallix_histogram_base64_decode(blob);
    if (h == nullptr) return {};
    const reading out{true,
                      {double(tallix_histogram_value_total_count(h)), double(tallix_histogram_value_min(h)),
                       double(tallix_histogram_value_max(h))}};
    tallix_histogram_free(h);
    return out;
}

int register_hll(tallix* t, const char* name, const params& p) { return tallix_register_hll(t, name, p.precision); }
int record_hll(tallix* t, int cube, int metric, const tallix_tag* tags, size_t n_tag, long long i) {
    char key[32];
    const int len = std::snprintf(key, sizeof key, "visitor-%lld", i);
    return tallix_hll_add(t, cube, metric, tags, n_tag, key, size_t(len));
}
int refuse_hll(tallix* t, int cube, int metric, const tallix_tag* tags, size_t n_tag) {
    return tallix_hll_add(t, cube, metric, tags, n_tag, nullptr, 1);
}
void hll_answers(const tallix* t, int cube, int metric, const tallix_tag_list* cell, long long,
                 std::vector<double>& out) {
    double v = -2;
    out.push_back(tallix_hll_get(t, cube, metric, cell, &v));
    out.push_back(v);
}
reading hll_decoded(const char* blob) {
    const double count = tallix_hll_base64_to_count(blob);
    if (count == -1.0) return {};
    return {true, {count, 0, 0}};
}

const kind kKinds[] = {
    {"histogram", {1, 1000000, 3, 0}, {1, 1 << 30, 2, 0}, {1, 1000, 3, 0}, {1, 3600000000, 3, 0}, {1, 1000, 1, 0},
     register_hist, record_hist, refuse_hist, hist_answers, hist_decoded},
    {"HyperLogLog", {0, 0, 0, 12}, {0, 0, 0, 18}, {0, 0, 0, 10}, {0, 0, 0, 14}, {0, 0, 0, 4}, register_hll, record_hll,
     refuse_hll, hll_answers, hll_decoded},
};

int record_cell(const kind& k, tallix* t, int cube, int metric, long long cell, long long i) {
    tallix_tag tag = int_tag("cell", cell);
    return k.record(t, cube, metric, &tag, 1, i);
}

// Cube 0 with metric 0 (parameters `cells`) holding cells 0 .. n-1.
void cube_with_cells(const kind& k, tallix* t, int n) {
    tallix_tag shared = str_tag("service", "api");
    ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    ASSERT_EQ(k.register_metric(t, "m", k.cells), 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(record_cell(k, t, 0, 0, i, i), TX_OK);
}

// Histogram cells start compact, or dense with the switch on.
struct histogram_form {
    explicit histogram_form(bool dense) { tx::histogram_cells_start_dense(dense); }
    ~histogram_form() { tx::histogram_cells_start_dense(false); }
};

TEST(HllHistAlloc, RecordingIntoAnExistingCellAllocatesNothing) {
    constexpr long long kCells = 1500;
    for (const bool dense : {false, true})
    for (const kind& k : kKinds) {
        SCOPED_TRACE(std::string(k.name) + (dense ? ", histogram cells starting dense" : ""));
        const histogram_form form(dense);
        // Two metrics in one cube, every cell recorded once; then, counted,
        // the same steps run on the instance as on an uncounted twin: the
        // counted run allocates nothing and answers what the twin answers.
        struct layout {
            instance_ptr t = make_instance();
            int cube = -1, busy = -1, small = -1;
        };
        const tallix_tag two[2] = {str_tag("endpoint", "/items"), int_tag("status", 200)};
        const tallix_tag_list two_list = {const_cast<tallix_tag*>(two), 2};
        auto build = [&](layout& l) {
            tallix_tag shared = str_tag("service", "api");
            l.cube = tallix_create_cube(l.t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
            l.busy = k.register_metric(l.t.get(), "busy", k.busy);
            l.small = k.register_metric(l.t.get(), "small", k.small);
            ASSERT_GE(l.cube, 0);
            ASSERT_GE(l.busy, 0);
            ASSERT_GE(l.small, 0);
            for (long long cell = 0; cell < kCells; ++cell) {
                ASSERT_EQ(record_cell(k, l.t.get(), l.cube, l.busy, cell, cell), TX_OK);
                ASSERT_EQ(record_cell(k, l.t.get(), l.cube, l.small, cell, cell), TX_OK);
            }
            ASSERT_EQ(k.record(l.t.get(), l.cube, l.busy, two, 2, 0), TX_OK);
        };
        auto steps = [&](layout& l, std::vector<double>& out) {
            for (long long i = 0; i < 3000; ++i) {
                const long long a = i % kCells, b = i * 7 % kCells;
                tallix_tag tag_a = int_tag("cell", a), tag_b = int_tag("cell", b);
                const tallix_tag_list list_a = {&tag_a, 1}, list_b = {&tag_b, 1};
                EXPECT_EQ(k.record(l.t.get(), l.cube, l.busy, two, 2, i), TX_OK);
                EXPECT_EQ(k.record(l.t.get(), l.cube, l.busy, &tag_a, 1, i), TX_OK);
                EXPECT_EQ(k.record(l.t.get(), l.cube, l.small, &tag_b, 1, i), TX_OK);
                EXPECT_EQ(k.refused(l.t.get(), l.cube, l.busy, &tag_a, 1), TX_ERR_INVALID_PARAM);
                k.answers(l.t.get(), l.cube, l.busy, &list_a, i, out);
                k.answers(l.t.get(), l.cube, l.small, &list_b, i, out);
                k.answers(l.t.get(), l.cube, l.busy, &two_list, i, out);
            }
        };
        layout twin, counted;
        ASSERT_NO_FATAL_FAILURE(build(twin));
        ASSERT_NO_FATAL_FAILURE(build(counted));
        std::vector<double> expected, got;
        expected.reserve(100000);
        got.reserve(100000);
        // A compact cell grows with the registers or slots it holds: the
        // steps run once uncounted, so that the counted run records only
        // what the cells already hold room for.
        steps(twin, expected);
        steps(counted, got);
        EXPECT_EQ(got, expected);
        expected.clear();
        got.clear();
        steps(twin, expected);
        alloc_hooks::arm();
        steps(counted, got);
        EXPECT_EQ(alloc_hooks::disarm(), 0);
        EXPECT_EQ(got, expected);
        for (double v : expected) EXPECT_GE(v, 0);  // every query answered (no error code)

        // The counting sees allocations at all: a new cell builds its structure.
        alloc_hooks::arm();
        ASSERT_EQ(record_cell(k, counted.t.get(), counted.cube, counted.busy, 5000, 1), TX_OK);
        EXPECT_GT(alloc_hooks::disarm(), 0);
    }
}

using alloc_hooks::scenario;

// The calls that build something, for one metric type.
std::vector<scenario> scenarios(const kind& k) {
    const auto cells = [&k](int n) { return [&k, n](tallix* t) { cube_with_cells(k, t, n); }; };
    return {
        {"registration", [](tallix*) {}, [&k](tallix* t) { return k.register_metric(t, "m", k.fresh); }, 0},
        {"first cell and container", cells(0), [&k](tallix* t) { return record_cell(k, t, 0, 0, 3, 5); }, TX_OK},
        {"new cell in an existing container", cells(2), [&k](tallix* t) { return record_cell(k, t, 0, 0, 9, 5); },
         TX_OK},
        {"cell beyond the container's 1024", cells(1024),
         [&k](tallix* t) { return record_cell(k, t, 0, 0, 1024, 5); }, TX_OK},
        {"the cell's value of another metric",
         [&k](tallix* t) {
             cube_with_cells(k, t, 1);
             ASSERT_EQ(k.register_metric(t, "other", k.other), 1);
         },
         [&k](tallix* t) { return record_cell(k, t, 0, 1, 0, 5); }, TX_OK},
    };
}

TEST(HllHistAlloc, EveryAllocationOfARegistrationOrFirstRecordingMayFail) {
    for (const kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        for (const scenario& s : scenarios(k))
            ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot_with_blobs));
    }
}

// Each allocation of the blob and of its decoder made to fail in turn: each
// call reports the failure (no blob, no decoded value) or gives exactly what
// it gives without failures.
TEST(HllHistAlloc, BlobAndDecoderReportFailedAllocations) {
    for (const kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        instance_ptr t = make_instance();
        cube_with_cells(k, t.get(), 3);
        tallix_tag tag = int_tag("cell", 2);
        tallix_tag_list list = {&tag, 1};
        char* good = nullptr;
        size_t good_size = 0;
        tallix_get_serialized_blob(t.get(), 0, 0, &list, &good, &good_size);
        ASSERT_NE(good, nullptr);
        const std::string text(good, good_size);
        std::free(good);
        const reading decoded = k.decoded(text.c_str());
        ASSERT_TRUE(decoded.read);
        long n = 1;
        bool blob_failed = false, decoder_failed = false;
        for (;; ++n) {
            char* blob = reinterpret_cast<char*>(1);
            size_t size = 1;
            alloc_hooks::arm(n);
            tallix_get_serialized_blob(t.get(), 0, 0, &list, &blob, &size);
            const reading read = k.decoded(text.c_str());
            const long seen = alloc_hooks::disarm();
            const bool made = blob != nullptr;
            if (made) {
                EXPECT_EQ(std::string(blob, size), text);
                std::free(blob);
            } else {
                EXPECT_EQ(size, 0u);
                blob_failed = true;
            }
            if (!read.read) decoder_failed = true;
            else EXPECT_TRUE(read == decoded) << "allocation " << n;
            if (seen < n) {  // nothing failed: both went through
                EXPECT_TRUE(made);
                EXPECT_TRUE(read.read);
                break;
            }
        }
        EXPECT_TRUE(blob_failed) << "the blob allocates nothing";
        EXPECT_TRUE(decoder_failed) << "the decoder allocates nothing";
    }
}

}  // namespace
