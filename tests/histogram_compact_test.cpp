// Compact histogram cells against dense ones built directly with
// HdrHistogram_c: seeded random streams of several shapes, ranges and
// precisions are recorded into a cell and into the reference, and every
// answer (percentiles, counts at or below a value, the blob) is compared at
// checkpoints along the stream, right after the cell turns dense included;
// then merges in every combination of forms and ranges, counts carried past
// 2^62, the memory a cell takes at every fill, and what recording and
// growth allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "metrics/histogram_compact.h"
#include "metrics/metric.h"
#include "metrics/metric_histogram.h"
#include "support/figures.h"
#include "tallix/tallix.h"
#include "test_util.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct params {
    int64_t lo, hi;
    int32_t sf;
};

std::string describe(const params& p) {
    std::ostringstream s;
    s << p.lo << ".." << p.hi << " at " << p.sf << " figures";
    return s.str();
}

// Ranges of every shape, at 1 to 5 figures (the widest ones at fewer, where
// a dense reference would hold millions of slots).
const params kCases[] = {
    {1, 60000000, 1},   {1, 60000000, 2}, {1, 60000000, 3},       {1, 60000000, 4},
    {1, 1000, 1},       {1, 1000, 3},     {1, 1000, 5},           {10, 20, 1},
    {10, 20, 3},        {1, 100000, 5},   {1000, 60000000000, 2}, {1, kMax, 1},
    {1, kMax, 3},       {int64_t{1} << 20, int64_t{1} << 44, 3},  {3, 100000, 4},
};

// Form switches for a scope: where new cells start, and the entry cap.
struct forms {
    forms(bool dense, uint32_t cap) {
        tx::histogram_cells_start_dense(dense);
        tx::histogram_compact_entry_cap(cap);
    }
    ~forms() {
        tx::histogram_cells_start_dense(false);
        tx::histogram_compact_entry_cap(0);
    }
};

// The reference: a dense histogram of HdrHistogram_c, recorded as a cell
// records (values above the range count as its highest value).
struct reference {
    tx::histogram_ptr h;
    explicit reference(const params& p) : h(tx::histogram_make(p.lo, p.hi, p.sf)) {}
    bool record(int64_t v) { return hdr_record_value(h.get(), std::min(v, h->highest_trackable_value)); }
    std::string blob() const {
        char* text = nullptr;
        size_t len = 0;
        EXPECT_TRUE(tx::histogram_encode_into_b64(*h, &text, &len));
        std::string s(text, len);
        std::free(text);
        return s;
    }
};

// Value streams of several shapes.
enum class shape { log_uniform, latency, clustered, edges };

struct stream {
    std::mt19937_64 rng;
    shape kind;
    const hdr_histogram& layout;  // the reference's, for slot edges

    int64_t next() {
        const int64_t hi = layout.highest_trackable_value;
        const unsigned pick = unsigned(rng() % 100);
        if (pick < 2) return -1 - int64_t(rng() % 3);                       // refused
        if (pick < 4) return pick == 2 ? kMax : hi + 1 + int64_t(rng() % 100);  // clamped
        if (pick < 5) return 0;
        switch (kind) {
            case shape::log_uniform: {
                const unsigned bits = unsigned(rng() % (std::bit_width(uint64_t(hi)) + 1));
                return bits == 0 ? 0 : std::min(int64_t(rng() >> (64 - bits)), hi);
            }
            case shape::latency: {  // log-normal around a thousandth of the range
                std::lognormal_distribution<double> d(std::log(std::max(1.0, double(hi) / 1000)), 1.0);
                return int64_t(std::min(d(rng), double(hi)));
            }
            case shape::clustered:  // a few hot values and their neighbours
                return std::min(hi, int64_t(1000 * (1 + rng() % 4) + rng() % 8));
            case shape::edges: {  // the first and last value of random slots
                const int32_t slot = int32_t(rng() % uint64_t(layout.counts_len));
                const int64_t v = hdr_value_at_index(&layout, slot);
                return rng() % 2 ? v : int64_t(uint64_t(hdr_next_non_equivalent_value(&layout, v)) - 1);
            }
        }
        return 0;
    }
};

// Every answer of the container's cell against the reference's, through
// today's dense code on the reference.
void expect_same_answers(const tx::metric& m, int32_t cell, const reference& ref, std::mt19937_64& rng) {
    const hdr_histogram& h = *ref.h;
    std::vector<double> ps = {0, 1e-9, 0.1, 1, 10, 25, 50, 75, 90, 99, 99.9, 99.99, 100, -1, 101, std::nan("")};
    for (int k = 0; k < 4; ++k) ps.push_back(std::uniform_real_distribution<double>(0.0, 100.0)(rng));
    if (h.total_count > 0) {
        for (int k = 0; k < 3; ++k) {  // where the rounded count of values steps
            const int64_t rank = 1 + int64_t(rng() % uint64_t(h.total_count));
            const double edge = 100.0 * (double(rank) - 0.5) / double(h.total_count);
            for (double p : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 200.0)}) ps.push_back(p);
        }
    }
    std::vector<int64_t> vs = {kMin, -1, 0, 1, h.TALLIX_HDR_LOWEST_FIELD, h.highest_trackable_value, kMax};
    for (int k = 0; k < 12; ++k) {
        const int64_t v = hdr_value_at_index(&h, int32_t(rng() % uint64_t(h.counts_len)));
        for (int64_t x : {v - 1, v, v + 1}) vs.push_back(x);
    }
    for (double p : ps)
        ASSERT_EQ(tx::metric_histogram_value_at_percentile(m, cell, p), tx::histogram_value_at_percentile(&h, p))
            << "percentile " << p;
    for (int64_t v : vs)
        ASSERT_EQ(tx::metric_histogram_count_le_value(m, cell, v), tx::histogram_count_le_value(&h, v))
            << "count_le " << v;
    char* text = nullptr;
    size_t len = 0;
    ASSERT_TRUE(tx::metric_get_plain_blob(m, cell, &text, &len));
    const std::string blob(text, len);
    std::free(text);
    ASSERT_EQ(blob, ref.blob());
}

bool compact_at(const tx::metric& m, int32_t cell) { return tx::metric_find_one_cell(m, cell)->hist.is_compact(); }

// Records n values of a stream into cell 0 of m and into ref, comparing at
// checkpoints and right after the cell turns dense. Returns whether it did.
bool record_and_compare(tx::metric& m, reference& ref, shape kind, uint64_t seed, int n, std::mt19937_64& rng) {
    stream s{std::mt19937_64(seed), kind, *ref.h};
    bool was_compact = false, turned = false;
    for (int k = 1; k <= n; ++k) {
        const int64_t v = s.next();
        const bool ok = ref.record(v);
        EXPECT_EQ(tx::metric_histogram_record(m, 0, v), ok ? 0 : -1) << "value " << v;
        const bool compact = compact_at(m, 0);
        const bool now_dense = was_compact && !compact;
        was_compact = compact;
        turned = turned || now_dense;
        if (now_dense || k == n || k == 1 || k == 2 || k == 20 || k == 300) {
            SCOPED_TRACE("after " + std::to_string(k) + " values" + (now_dense ? ", just turned dense" : ""));
            expect_same_answers(m, 0, ref, rng);
            if (::testing::Test::HasFatalFailure()) return turned;
        }
    }
    return turned;
}

// How each run of the streams chooses the forms: compact cells with the
// memory rule, compact cells that turn dense at a few entries, dense cells.
struct form_case {
    const char* name;
    bool dense;
    uint32_t cap;
};
const form_case kForms[] = {{"compact", false, 0}, {"compact, capped at 40 entries", false, 40}, {"dense", true, 0}};

TEST(HistogramCompact, StreamsAnswerAsADenseReference) {
    long long turned = 0, compared = 0;
    const shape shapes[] = {shape::log_uniform, shape::latency, shape::clustered, shape::edges};
    for (size_t ci = 0; ci < std::size(kCases); ++ci) {
        const params& c = kCases[ci];
        for (const form_case& f : kForms) {
            for (shape kind : shapes) {
                // Layouts of hundreds of thousands of slots, where every
                // answer of the reference walks them all: two shapes.
                if (tx::histogram_make(c.lo, c.hi, c.sf)->counts_len > 65536 &&
                    (kind == shape::latency || kind == shape::clustered))
                    continue;
                SCOPED_TRACE(describe(c) + ", " + f.name + ", shape " + std::to_string(int(kind)));
                const forms scope(f.dense, f.cap);
                std::mt19937_64 rng(ci * 131 + unsigned(kind));
                auto m = tx::metric_histogram_new("latency", c.lo, c.hi, c.sf);
                reference ref(c);
                ASSERT_TRUE(ref.h);
                const int n = c.sf >= 4 ? 3000 : 6000;
                if (record_and_compare(*m, ref, kind, rng(), n, rng)) ++turned;
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                ++compared;
            }
        }
    }
    // The streams do reach the switch, with the memory rule alone too.
    EXPECT_GT(turned, 15);
    figures::report("histogram streams compared with a dense reference", compared);
}

TEST(HistogramCompact, TheMemoryRuleTurnsCellsDenseOnItsOwn) {
    // 1 .. 6e7 at 3 figures: 17408 slots, a dense histogram of 139 KB; the
    // table may take up to half of it (4096 entries' room).
    auto m = tx::metric_histogram_new("latency", 1, 60000000, 3);
    reference ref({1, 60000000, 3});
    std::mt19937_64 rng(5);
    int32_t slots = 0;
    do {
        const int64_t v = hdr_value_at_index(ref.h.get(), slots++);
        ASSERT_TRUE(ref.record(v));
        ASSERT_EQ(tx::metric_histogram_record(*m, 0, v), 0);
    } while (compact_at(*m, 0));
    EXPECT_EQ(slots, 3585);  // one past the entries of a 4096-entry table
    expect_same_answers(*m, 0, ref, rng);
}

// Cells of both forms, of equal and of different ranges, merged in every
// direction and copied into empty cells, against hdr_add on the references.
TEST(HistogramCompact, MergesOfEveryFormAndRangeAnswerAsHdrAdd) {
    const params ranges[] = {{1, 60000000, 3}, {1, 1000, 2}, {1000, 60000000000, 2}, {1, kMax, 1}};
    long long merges = 0;
    for (const params& pd : ranges)
        for (const params& ps : ranges)
            for (const bool dst_dense : {false, true})
                for (const bool src_dense : {false, true})
                    for (const uint32_t cap : {0u, 30u}) {
                        SCOPED_TRACE(describe(ps) + (src_dense ? " dense" : " compact") + " into " + describe(pd) +
                                     (dst_dense ? " dense" : " compact") + ", cap " + std::to_string(cap));
                        std::mt19937_64 rng(merges + 17);
                        auto dst = tx::metric_histogram_new("latency", pd.lo, pd.hi, pd.sf);
                        auto src = tx::metric_histogram_new("latency", ps.lo, ps.hi, ps.sf);
                        reference rd(pd), rs(ps);
                        {
                            const forms scope(dst_dense, cap);
                            record_and_compare(*dst, rd, shape::latency, rng(), 25, rng);
                        }
                        {
                            const forms scope(src_dense, cap);
                            record_and_compare(*src, rs, shape::log_uniform, rng(), 1 + int(rng() % 60), rng);
                        }
                        ASSERT_FALSE(::testing::Test::HasFatalFailure());
                        const forms scope(false, cap);
                        ASSERT_EQ(tx::metric_merge_or_copy_cell(*dst, *src, 0, 0), 0);
                        hdr_add(rd.h.get(), rs.h.get());
                        ASSERT_NO_FATAL_FAILURE(expect_same_answers(*dst, 0, rd, rng));
                        // Into a cell that has none: a copy with the source's parameters.
                        ASSERT_EQ(tx::metric_merge_or_copy_cell(*dst, *src, 3, 0), 0);
                        reference copy(ps);
                        hdr_add(copy.h.get(), rs.h.get());
                        ASSERT_NO_FATAL_FAILURE(expect_same_answers(*dst, 3, copy, rng));
                        // And the whole container copied.
                        auto dup = tx::metric_copy(*dst);
                        ASSERT_NO_FATAL_FAILURE(expect_same_answers(*dup, 0, rd, rng));
                        ++merges;
                    }
    figures::report("histogram merges compared with hdr_add", merges);
}

// Counts doubled by merging two cells into each other, past 2^62 (where a
// compact cell turns dense) and past 2^63 (where the counts wrap, as
// HdrHistogram's do): the answers stay those of hdr_add at every step.
TEST(HistogramCompact, CountsCarriedPast2To62AnswerAsHdrAdd) {
    const params p{1, 1000, 3};
    auto a = tx::metric_histogram_new("a", p.lo, p.hi, p.sf);
    auto b = tx::metric_histogram_new("b", p.lo, p.hi, p.sf);
    reference ra(p), rb(p);
    for (int64_t v : {3, 3, 50, 999}) {
        ASSERT_EQ(tx::metric_histogram_record(*a, 0, v), 0);
        ASSERT_TRUE(ra.record(v));
    }
    ASSERT_EQ(tx::metric_histogram_record(*b, 0, 7), 0);
    ASSERT_TRUE(rb.record(7));
    std::mt19937_64 rng(3);
    bool turned = false;
    for (int round = 0; round < 70; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(tx::metric_merge_or_copy_cell(*a, *b, 0, 0), 0);
        hdr_add(ra.h.get(), rb.h.get());
        ASSERT_EQ(tx::metric_merge_or_copy_cell(*b, *a, 0, 0), 0);
        hdr_add(rb.h.get(), ra.h.get());
        turned = turned || !compact_at(*b, 0);
        ASSERT_NO_FATAL_FAILURE(expect_same_answers(*a, 0, ra, rng));
        ASSERT_NO_FATAL_FAILURE(expect_same_answers(*b, 0, rb, rng));
    }
    EXPECT_TRUE(turned);
}

// The public calls reach the same answers: replicas whose cells start in
// either form record, merge into an aggregate, are reset and record again.
TEST(HistogramCompact, ReplicasMergedAndResetAnswerAsTheReference) {
    test::instance_ptr master = test::make_instance();
    const tallix_tag shared = test::str_tag("service", "api");
    const int cube = tallix_create_cube(master.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int metric = tallix_register_hist(master.get(), "latency", 1, 60000000, 3);
    ASSERT_GE(cube, 0);
    ASSERT_GE(metric, 0);
    test::instance_ptr aggregate(tallix_fork(master.get()));
    test::instance_ptr replicas[2] = {test::instance_ptr(tallix_fork(master.get())),
                                      test::instance_ptr(tallix_fork(master.get()))};
    const params p{1, 60000000, 3};
    std::mt19937_64 rng(11);
    for (int period = 0; period < 4; ++period) {
        // Replica 0 starts its cells dense in odd periods.
        std::vector<reference> refs;
        for (int cell = 0; cell < 3; ++cell) refs.emplace_back(p);
        for (int r = 0; r < 2; ++r) {
            const forms scope(r == 0 && period % 2 == 1, 0);
            for (int cell = 0; cell < 3; ++cell) {
                stream s{std::mt19937_64(rng()), shape::latency, *refs[0].h};
                tallix_tag tag = test::int_tag("cell", cell);
                for (int k = 0; k < 50 + 2000 * cell; ++k) {
                    const int64_t v = s.next();
                    const bool ok = refs[size_t(cell)].record(v);
                    ASSERT_EQ(tallix_hist_record(replicas[r].get(), cube, metric, &tag, 1, v),
                              ok ? TX_OK : TX_ERR_INVALID_PARAM);
                }
            }
            ASSERT_EQ(tallix_merge(aggregate.get(), replicas[r].get()), TX_OK);
            tallix_reset(replicas[r].get());
        }
        for (int cell = 0; cell < 3; ++cell) {
            SCOPED_TRACE("period " + std::to_string(period) + ", cell " + std::to_string(cell));
            tallix_tag tag = test::int_tag("cell", cell);
            tallix_tag_list list{&tag, 1};
            const reference& ref = refs[size_t(cell)];
            for (double q : {0.0, 10.0, 50.0, 99.0, 99.99, 100.0})
                EXPECT_EQ(tallix_hist_value_at_percentile(aggregate.get(), cube, metric, &list, q),
                          tx::histogram_value_at_percentile(ref.h.get(), q));
            for (int64_t v : {int64_t{0}, int64_t{1000}, int64_t{60000}, kMax})
                EXPECT_EQ(tallix_hist_count_le_value(aggregate.get(), cube, metric, &list, v),
                          tx::histogram_count_le_value(ref.h.get(), v));
            char* text = nullptr;
            size_t len = 0;
            tallix_get_serialized_blob(aggregate.get(), cube, metric, &list, &text, &len);
            test::c_text owned(text);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text, len), ref.blob());
            // A replica's reset released its cell: it is gone from the replica.
            EXPECT_EQ(tallix_hist_count_le_value(replicas[0].get(), cube, metric, &list, kMax), TX_ERR_INVALID_TAG);
        }
        tallix_reset(aggregate.get());
    }
}

// Memory of one cell of 1 .. 6e7 at 3 figures, counted by the allocation
// hooks, as it fills one new slot at a time: never above the dense form's,
// and at most 2 KB with 100 slots.
TEST(HistogramCompact, ACellTakesMemoryInProportionToItsSlots) {
    const params p{1, 60000000, 3};
    reference ref(p);
    auto m = tx::metric_histogram_new("latency", p.lo, p.hi, p.sf);
    ASSERT_EQ(tx::metric_histogram_record(*m, 5, 0), 0);  // the container's arrays exist
    const long long base = alloc_hooks::live_bytes();
    const tx::histogram_cell& cell = tx::metric_find_one_cell(*m, 5)->hist;
    const long long dense = (long long)(sizeof(hdr_histogram) + size_t(ref.h->counts_len) * sizeof(int64_t));
    const long long cell_before = (long long)tx::histogram_cell_bytes(cell);
    long long at_100 = 0, largest_compact = 0;
    for (int32_t slot = 1; slot < ref.h->counts_len; slot += 1 + slot / 4000) {
        ASSERT_EQ(tx::metric_histogram_record(*m, 5, hdr_value_at_index(ref.h.get(), slot)), 0);
        const long long bytes = alloc_hooks::live_bytes() - base + cell_before;
        ASSERT_EQ(bytes, (long long)tx::histogram_cell_bytes(tx::metric_find_one_cell(*m, 5)->hist)) << slot;
        ASSERT_LE(bytes, dense) << "slot " << slot;
        if (slot == 99) at_100 = bytes;
        if (tx::metric_find_one_cell(*m, 5)->hist.is_compact()) largest_compact = bytes;
    }
    EXPECT_LE(at_100, 2048);
    EXPECT_LE(largest_compact, dense / 2);
    EXPECT_LE(cell_before, 160);
    figures::report("histogram cell bytes with 100 slots (1 .. 6e7, 3 figures)", at_100);
}

// Recording into a slot the cell holds allocates nothing; new slots grow the
// table by doubling, so n slots take about log2(n) allocations; the cell
// that turns dense takes HdrHistogram's two.
TEST(HistogramCompact, RecordingAllocatesOnlyToGrow) {
    auto m = tx::metric_histogram_new("latency", 1, 60000000, 3);
    ASSERT_EQ(tx::metric_histogram_record(*m, 0, 1), 0);
    alloc_hooks::arm();
    for (int round = 0; round < 3; ++round)
        for (int64_t v = 1; v <= 1000; ++v) ASSERT_EQ(tx::metric_histogram_record(*m, 0, v), 0);
    const long long first = alloc_hooks::disarm();
    EXPECT_LE(first, 8);  // 8 -> 2048 entries' room
    alloc_hooks::arm();
    for (int round = 0; round < 3; ++round)
        for (int64_t v = 1; v <= 1000; ++v) ASSERT_EQ(tx::metric_histogram_record(*m, 0, v), 0);
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    alloc_hooks::arm();
    for (int64_t v = 1001; v <= 8000; ++v) ASSERT_EQ(tx::metric_histogram_record(*m, 0, v), 0);
    EXPECT_LE(alloc_hooks::disarm(), 3);  // one more doubling, then the dense form
    EXPECT_FALSE(compact_at(*m, 0));
}

// A growth or a turn to the dense form that cannot get its memory leaves the
// cell as it was; so does a merge.
TEST(HistogramCompact, FailedGrowthLeavesTheCellAsItWas) {
    const forms scope(false, 10);
    for (const int64_t slots : {7, 10}) {  // the 8th slot grows the table; the 11th turns it dense
        SCOPED_TRACE(std::to_string(slots) + " slots held");
        auto m = tx::metric_histogram_new("latency", 1, 1000, 3);
        auto other = tx::metric_histogram_new("latency", 1, 1000, 3);
        for (int64_t v = 1; v <= slots; ++v) ASSERT_EQ(tx::metric_histogram_record(*m, 0, v), 0);
        ASSERT_EQ(tx::metric_histogram_record(*other, 0, 500), 0);
        char* before = nullptr;
        size_t len = 0;
        ASSERT_TRUE(tx::metric_get_plain_blob(*m, 0, &before, &len));
        test::c_text owned(before);
        const bool was_compact = compact_at(*m, 0);
        for (int what = 0; what < 2; ++what) {
            alloc_hooks::arm(1);
            if (what == 0)
                EXPECT_THROW(tx::metric_histogram_record(*m, 0, 900), std::bad_alloc);
            else
                EXPECT_THROW(tx::metric_merge_or_copy_cell(*m, *other, 0, 0), std::bad_alloc);
            EXPECT_GE(alloc_hooks::disarm(), 1);
            char* after = nullptr;
            ASSERT_TRUE(tx::metric_get_plain_blob(*m, 0, &after, &len));
            test::c_text owned_after(after);
            EXPECT_STREQ(after, before);
            EXPECT_EQ(compact_at(*m, 0), was_compact);
        }
        ASSERT_EQ(tx::metric_histogram_record(*m, 0, 900), 0);
        EXPECT_EQ(compact_at(*m, 0), slots < 10);
    }
}

}  // namespace
