// Histogram answers against a reference written from HdrHistogram's published
// slot arithmetic (model::hist in tests/model/values.h, which calls nothing of
// HdrHistogram_c): the slot layout of every range and precision, then, over
// seeded random streams, percentiles, counts at or below a value, the blob and
// what its decoder answers, and merges of equal and of different ranges, for
// cells that start compact (turning dense on their own or past a few slots)
// and for cells that start dense.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/histogram_compact.h"
#include "metrics/metric.h"
#include "metrics/metric_histogram.h"
#include "model/values.h"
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

// Ranges of every kind the layout has: unit width and wider, one bucket and
// many, the whole 63-bit range; each at 1 to 5 figures, except that only one
// of the wide ranges is taken at 5 figures (the others would hold 2 to 6
// million slots and take long to walk, without any new arithmetic).
std::vector<params> buildable_cases() {
    struct range {
        int64_t lo, hi;
        int32_t most_figures;
    };
    const range ranges[] = {
        {1, 1000, 5},           {1, 3600000000, 4}, {10, 20, 5}, {3, 100000, 5}, {1000, 60000000000, 4},
        {int64_t{1} << 20, int64_t{1} << 44, 5}, {1, kMax, 4},
    };
    std::vector<params> out;
    for (const range& r : ranges)
        for (int32_t sf = 1; sf <= r.most_figures; ++sf) out.push_back({r.lo, r.hi, sf});
    return out;
}

TEST(HistogramOracle, LayoutIsHdrHistogramsForEveryRangeAndPrecision) {
    std::vector<params> cases = buildable_cases();
    // The edges of what can be built.
    const params edges[] = {
        {1, 2, 1},       {1, 1, 1},          {0, 1000, 3},          {-1, 1000, 3},       {1, 1000, 0},
        {1, 1000, 6},    {10, 19, 3},        {int64_t{1} << 51, kMax, 3}, {int64_t{1} << 52, kMax, 3},
        {int64_t{1} << 44, kMax, 5}, {int64_t{1} << 45, kMax, 5}, {int64_t{1} << 57, kMax, 1},
        {int64_t{1} << 58, kMax, 1}, {kMax / 2, kMax, 1},  {kMax, kMax, 1},     {1, -1, 3},
        {5, kMax, 2},    {1023, 1024 * 1024, 4}, {1024, 1024 * 1024, 4}, {1, int64_t{1} << 62, 1},
        {1, (int64_t{1} << 62) - 1, 1},
    };
    cases.insert(cases.end(), std::begin(edges), std::end(edges));
    std::mt19937_64 rng(20240611);
    for (const params& c : cases) {
        SCOPED_TRACE(describe(c));
        const bool buildable = model::hist::buildable(c.lo, c.hi, c.sf);
        ASSERT_EQ(tx::histogram_parameters_buildable(c.lo, c.hi, c.sf), buildable);
        tx::histogram_ptr h = tx::histogram_make(c.lo, c.hi, c.sf);
        ASSERT_EQ(static_cast<bool>(h), buildable);
        if (!buildable) continue;
        const model::hdr_layout l(c.lo, c.hi, c.sf);
        ASSERT_EQ(h->counts_len, l.slots);
        // The top of the last slot lies above the highest trackable value.
        ASSERT_GE(l.highest_equivalent(l.value_of(l.slots - 1)), c.hi);
        for (int32_t i = 0; i < l.slots; i += 1 + int32_t(rng() % 97)) {
            const int64_t v = l.value_of(i);
            ASSERT_EQ(hdr_value_at_index(h.get(), i), v) << "slot " << i;
            ASSERT_EQ(l.slot_of(v), i);
            ASSERT_EQ(tx::histogram_slot_of(*h, v), i);
            ASSERT_EQ(hdr_lowest_equivalent_value(h.get(), v), v);
            const int64_t top = l.highest_equivalent(v);
            ASSERT_EQ(l.slot_of(top), i);
            if (top != kMax) {
                ASSERT_EQ(hdr_next_non_equivalent_value(h.get(), v), top + 1) << "slot " << i;
            }
            // A value inside the slot.
            const int64_t inside = v + int64_t(rng() % uint64_t(top - v + 1));
            ASSERT_EQ(tx::histogram_slot_of(*h, inside), i) << inside;
            ASSERT_EQ(hdr_lowest_equivalent_value(h.get(), inside), v) << inside;
        }
    }
}

// A stream of values over the whole range: log-uniform magnitudes, slot
// edges, repeats, zeros, values above the range and negative ones.
struct stream {
    std::mt19937_64 rng;
    const model::hdr_layout& l;
    int64_t last = 0;

    int64_t next() {
        const unsigned pick = unsigned(rng() % 100);
        if (pick < 20) return last;
        if (pick < 30) {
            const int32_t slot = int32_t(rng() % uint64_t(l.slots));
            const int64_t v = l.value_of(slot);
            return last = pick < 25 ? v : l.highest_equivalent(v);
        }
        if (pick < 33) return last = 0;
        if (pick < 36) return last = rng() % 2 ? kMax : l.highest + 1 + int64_t(rng() % 1000);
        if (pick < 38) return -1 - int64_t(rng() % 5);
        const unsigned bits = unsigned(rng() % (std::bit_width(uint64_t(l.highest)) + 1));
        const int64_t v = bits == 0 ? 0 : int64_t(rng() >> (64 - bits));
        return last = std::min(v, l.highest);
    }
};

// Every answer of the library's cell against the reference's: the record
// first, then percentiles (the grid, random ones and those at which the
// rounded count steps), counts at or below the edges of recorded slots and
// elsewhere, the blob, and the same questions put to the decoded blob.
void expect_same_answers(const tx::metric& m, int32_t cell, const model::hist& ref, std::mt19937_64& rng) {
    std::vector<double> ps = {0, 1e-9, 0.1, 1, 10, 25, 50, 75, 90, 99, 99.9, 99.99, 100, -1, 101,
                              std::nan(""), std::numeric_limits<double>::infinity()};
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    for (int k = 0; k < 4; ++k) ps.push_back(percent(rng));
    if (ref.total > 0) {
        for (int k = 0; k < 3; ++k) {
            const int64_t rank = 1 + int64_t(rng() % uint64_t(ref.total));
            const double edge = 100.0 * (double(rank) - 0.5) / double(ref.total);
            for (double p : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 200.0)}) ps.push_back(p);
        }
    }
    std::vector<int64_t> vs = {kMin, -1, 0, 1, ref.layout.lowest, ref.layout.highest, kMax};
    std::vector<int32_t> filled;
    for (int32_t i = 0; i < ref.layout.slots; ++i)
        if (ref.counts[size_t(i)] != 0) filled.push_back(i);
    for (int k = 0; k < 8 && !filled.empty(); ++k) {
        const int64_t v = ref.layout.value_of(filled[rng() % filled.size()]);
        for (int64_t x : {v - 1, v, ref.layout.highest_equivalent(v)}) vs.push_back(x);
    }
    for (int k = 0; k < 4; ++k) vs.push_back(int64_t(rng() >> (1 + rng() % 63)));

    for (double p : ps)
        EXPECT_EQ(tx::metric_histogram_value_at_percentile(m, cell, p), ref.percentile(p)) << "percentile " << p;
    for (int64_t v : vs) EXPECT_EQ(tx::metric_histogram_count_le_value(m, cell, v), ref.count_le(v)) << "count_le " << v;

    char* text = nullptr;
    size_t len = 0;
    ASSERT_TRUE(tx::metric_get_plain_blob(m, cell, &text, &len));
    const std::string blob(text, len);
    std::free(text);
    EXPECT_EQ(blob, ref.blob());
    hdr_histogram* d = tallix_histogram_base64_decode(blob.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(d), ref.total);
    // Every third question again (the blob is already equal byte for byte).
    for (size_t k = 0; k < ps.size(); k += 3)
        EXPECT_EQ(tallix_histogram_value_at_percentile(d, ps[k]), ref.percentile(ps[k])) << "decoded percentile " << ps[k];
    for (size_t k = 0; k < vs.size(); k += 3)
        EXPECT_EQ(tallix_histogram_count_le_value(d, vs[k]), ref.count_le(vs[k])) << "decoded count_le " << vs[k];
    tallix_histogram_free(d);
}

// Records a stream into a cell of the container and into the reference; both
// must accept and refuse the same values.
void record_stream(tx::metric& m, int32_t cell, model::hist& ref, uint64_t seed, int n) {
    stream s{std::mt19937_64(seed), ref.layout};
    for (int k = 0; k < n; ++k) {
        const int64_t v = s.next();
        const bool ok = ref.record(v);
        ASSERT_EQ(tx::metric_histogram_record(m, cell, v), ok ? 0 : -1) << "value " << v;
    }
}

// The forms cells start in: compact (turning dense by the memory rule),
// compact turning dense past 25 slots, dense.
struct cell_form {
    const char* name;
    bool dense;
    uint32_t entry_cap;
};
class HistogramOracleForms : public ::testing::TestWithParam<cell_form> {
protected:
    void SetUp() override {
        tx::histogram_cells_start_dense(GetParam().dense);
        tx::histogram_compact_entry_cap(GetParam().entry_cap);
    }
    void TearDown() override {
        tx::histogram_cells_start_dense(false);
        tx::histogram_compact_entry_cap(0);
    }
};
INSTANTIATE_TEST_SUITE_P(Cells, HistogramOracleForms,
                         ::testing::Values(cell_form{"Compact", false, 0}, cell_form{"CompactCapped", false, 25},
                                           cell_form{"Dense", true, 0}),
                         [](const ::testing::TestParamInfo<cell_form>& i) { return i.param.name; });

TEST_P(HistogramOracleForms, RandomStreamsAndMergesAnswerAsTheReference) {
    const std::vector<params> cases = buildable_cases();
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const params& c = cases[ci];
        // The other range of this case's cross-range merge.
        const params& o = cases[(ci * 7 + 3) % cases.size()];
        SCOPED_TRACE(describe(c) + ", merged with " + describe(o));
        std::mt19937_64 rng(1000 + ci);
        const int n = 1500;

        auto m = tx::metric_histogram_new("latency", c.lo, c.hi, c.sf);
        model::hist ref(c.lo, c.hi, c.sf);
        record_stream(*m, 0, ref, rng(), n);
        {
            SCOPED_TRACE("one stream");
            expect_same_answers(*m, 0, ref, rng);
        }

        // A replica of the same range folded in.
        auto replica = tx::metric_fork(*m);
        model::hist ref_replica(c.lo, c.hi, c.sf);
        record_stream(*replica, 0, ref_replica, rng(), n);
        ASSERT_EQ(tx::metric_merge_or_copy_cell(*m, *replica, 0, 0), 0);
        ref.merge(ref_replica);
        {
            SCOPED_TRACE("merged with a replica");
            expect_same_answers(*m, 0, ref, rng);
        }

        // A histogram of another range: each of its slots lands at its lowest
        // value; what this range has no slot for is dropped. Into a cell that
        // has none, it is copied with its own parameters.
        auto other = tx::metric_histogram_new("latency", o.lo, o.hi, o.sf);
        model::hist ref_other(o.lo, o.hi, o.sf);
        record_stream(*other, 0, ref_other, rng(), n);
        ASSERT_EQ(tx::metric_merge_or_copy_cell(*m, *other, 0, 0), 0);
        ref.merge(ref_other);
        {
            SCOPED_TRACE("merged with the other range");
            expect_same_answers(*m, 0, ref, rng);
        }
        ASSERT_EQ(tx::metric_merge_or_copy_cell(*m, *other, 5, 0), 0);
        model::hist ref_copy(o.lo, o.hi, o.sf);
        ref_copy.merge(ref_other);
        {
            SCOPED_TRACE("copied from the other range");
            expect_same_answers(*m, 5, ref_copy, rng);
        }
    }
}

// The instance's own queries, and a merge of replicas, answer as the
// reference (the container tests above hold the arithmetic; this holds the
// calls that reach it).
TEST_P(HistogramOracleForms, InstanceQueriesAndReplicaMergesAnswerAsTheReference) {
    test::instance_ptr owner = test::make_instance();
    tallix* t = owner.get();
    ASSERT_NE(t, nullptr);
    const tallix_tag shared = test::str_tag("service", "api");
    const int cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int metric = tallix_register_hist(t, "latency", 1000, 60000000000, 2);
    ASSERT_GE(cube, 0);
    ASSERT_GE(metric, 0);
    test::instance_ptr replica_owner(tallix_fork(t));
    tallix* replica = replica_owner.get();
    ASSERT_NE(replica, nullptr);

    const model::hdr_layout l(1000, 60000000000, 2);
    model::hist ref(1000, 60000000000, 2), ref_replica = ref;
    tallix_tag cell = test::int_tag("cell", 1);
    stream a{std::mt19937_64(7), l}, b{std::mt19937_64(8), l};
    for (int k = 0; k < 3000; ++k) {
        const int64_t v = a.next(), w = b.next();
        ASSERT_EQ(tallix_hist_record(t, cube, metric, &cell, 1, v), ref.record(v) ? TX_OK : TX_ERR_INVALID_PARAM);
        ASSERT_EQ(tallix_hist_record(replica, cube, metric, &cell, 1, w),
                  ref_replica.record(w) ? TX_OK : TX_ERR_INVALID_PARAM);
    }
    ASSERT_EQ(tallix_merge(t, replica), TX_OK);
    ref.merge(ref_replica);
    tallix_tag_list list{&cell, 1};
    std::mt19937_64 rng(9);
    for (int k = 0; k < 200; ++k) {
        const double p = k < 100 ? k + std::uniform_real_distribution<double>(0.0, 1.0)(rng) : 100.0 * (k - 100) / 99.0;
        EXPECT_EQ(tallix_hist_value_at_percentile(t, cube, metric, &list, p), ref.percentile(p)) << p;
        const int64_t v = int64_t(rng() >> (28 + rng() % 36));
        EXPECT_EQ(tallix_hist_count_le_value(t, cube, metric, &list, v), ref.count_le(v)) << v;
    }
    char* text = nullptr;
    size_t len = 0;
    tallix_get_serialized_blob(t, cube, metric, &list, &text, &len);
    test::c_text owned(text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len), ref.blob());
}

}  // namespace
