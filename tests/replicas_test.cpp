// Fork, merge and calibration of instances through the public API, and the
// exported cube-level operations under them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "replicas_util.h"
#include "tallix/instance.h"

using namespace replicas;

namespace {

// A master with every kind of cube and metric:
//   cube 0 "web"   comprehensive: req (counter), users (HLL), lat (histogram)
//   slot 1         emptied (its cube was destroyed: version 1)
//   cube 2 "db"    comprehensive: req
//   cube 3 "top"   top-K (K 8), primary metric hits
struct layout {
    instance_ptr t = make_instance();
    int req = -1, hits = -1, users = -1, lat = -1;
    int web = -1, db = -1, top = -1;

    layout() {
        // Ids are handed out from 0 in registration order, so req, hits, users and lat become 0,
        // 1, 2 and 3. Tests below walk ids 0 to 3 and expect 4 for the next metric, so adding a
        // metric here means changing them too.
        req = tallix_register_counter(t.get(), "req");
        hits = tallix_register_counter(t.get(), "hits");
        users = tallix_register_hll(t.get(), "users", 10);
        lat = tallix_register_hist(t.get(), "lat", 1, 1000000, 3);
        web = create_cube(t.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
        // "gone" has to be created between "web" and "db": its destruction then leaves a hole at
        // slot 1 with live cubes on both sides, which shows whether an operation keeps slots
        // (fork) or closes the gap (merge into an empty instance).
        int gone = create_cube(t.get(), "gone", SAMPLING_MODE_COMPREHENSIVE, 0);
        db = create_cube(t.get(), "db", SAMPLING_MODE_COMPREHENSIVE, 0);
        top = create_cube(t.get(), "top", SAMPLING_MODE_TOPK, 8);
        // Destroy it only after "db" and "top" exist, because a new cube takes an emptied slot and
        // "db" would land in slot 1. The checks here are EXPECT and not ASSERT since a fatal
        // assertion returns a value expression, which a constructor cannot do.
        EXPECT_EQ(TX_OK, tallix_destroy_cube(t.get(), gone));
        EXPECT_EQ(TX_OK, tallix_cube_set_primary_metric(t.get(), top, hits));
    }

    // Records a little of everything; `scale` multiplies the counts.
    void record(tallix* into, int scale = 1) const {
        // With scale 1, endpoints 0 to 3 of "web" get req 1 to 4 and one latency each of 100, 200,
        // 300 and 400, while "db" gets 3 in each of the endpoints 10 to 13. A fatal assertion
        // leaves only this function, so the calling test goes on after a failure.
        for (long long e = 0; e < 4; ++e) {
            ASSERT_EQ(TX_OK, incr(into, web, req, cell_of(e), (e + 1) * scale));
            // Each cell gets one user of its own (u0, u7, u14, u21) and one shared by all four
            // cells, named after the scale, so the sketches of the cells differ.
            ASSERT_EQ(TX_OK, hll_add(into, web, users, cell_of(e), numbered("u", e * 7)));
            ASSERT_EQ(TX_OK, hll_add(into, web, users, cell_of(e), numbered("v", scale)));
            ASSERT_EQ(TX_OK, hist(into, web, lat, cell_of(e), 100 * (e + scale)));
            ASSERT_EQ(TX_OK, incr(into, db, req, cell_of(e + 10), 3 * scale));
        }
        // Two of the four rounds go to each name, so with scale 1 both "even" and "odd" end with
        // hits 20 and req 2.
        for (long long e = 0; e < 4; ++e) {
            ASSERT_EQ(TX_OK, incr(into, top, hits, named_cell(e % 2 ? "odd" : "even"), 10 * scale));
            ASSERT_EQ(TX_OK, incr(into, top, req, named_cell(e % 2 ? "odd" : "even"), scale));
        }
    }
};

}  // namespace

// ------------------------------------------------------------------ fork

TEST(Fork, CopiesLayoutWithoutDataOrVersions) {
    layout m;
    m.record(m.t.get());
    // Resetting once brings the instance version to 1, and recording again gives the source data
    // as well. The fork must take over neither, and a source left at version 0 would not show the
    // difference.
    tallix_reset(m.t.get());
    m.record(m.t.get());
    ASSERT_EQ(1u, tallix_get_version(m.t.get()));

    instance_ptr f = fork_of(m.t);
    ASSERT_TRUE(f);
    EXPECT_EQ(0u, tallix_get_version(f.get()));
    // The fork keeps the slot numbers, hole included, so the ids stored in the layout are valid on
    // both instances.
    EXPECT_EQ((std::vector<int>{m.web, m.db, m.top}), cubes(f.get()));
    for (int c : {m.web, m.db, m.top}) {
        EXPECT_EQ(0, tallix_get_cube_version(f.get(), c));
        EXPECT_EQ(0u, n_cells(f.get(), c));
        EXPECT_EQ(0, tallix_get_used_sampling(f.get(), c));
        // No cells exist yet, but each forked cube lists the same metrics as its source cube.
        EXPECT_EQ(metrics_used(m.t.get(), c), metrics_used(f.get(), c)) << "cube " << c;
    }
    EXPECT_EQ(TX_ERR_INVALID_CUBE_ID, tallix_get_cube_version(f.get(), 1));
    EXPECT_EQ(m.web, find_cube(f.get(), "web"));
    EXPECT_EQ(m.top, find_cube(f.get(), "top"));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(f.get(), "gone"));

    ASSERT_EQ(n_metrics(m.t.get()), n_metrics(f.get()));
    for (int id = 0; id < 4; ++id) {
        EXPECT_STREQ(tallix_get_metric_name(m.t.get(), id), tallix_get_metric_name(f.get(), id));
        EXPECT_EQ(tallix_get_metric_type(m.t.get(), id), tallix_get_metric_type(f.get(), id));
    }
    // The fork keeps the primary metric: only it refuses negative increments.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, incr(f.get(), m.top, m.hits, named_cell("x"), -1));
    EXPECT_EQ(TX_OK, incr(f.get(), m.top, m.hits, named_cell("x"), 5));
    EXPECT_EQ(TX_OK, incr(f.get(), m.top, m.req, named_cell("x"), -1));
    // Its names are its own: registering in the fork leaves the source alone.
    EXPECT_EQ(4, tallix_register_counter(f.get(), "extra"));
    // The fork now has five metrics; a count of 4 here shows that the two instances do not share
    // their registry.
    EXPECT_EQ(4u, n_metrics(m.t.get()));
    // The source kept its data.
    EXPECT_EQ(4, counter(m.t.get(), m.web, m.req, cell_of(3)));
}

TEST(Fork, NullGivesNull) { EXPECT_EQ(nullptr, tallix_fork(nullptr)); }

// ------------------------------------------------------------------ merge

TEST(Merge, IntoEmptyInstanceCopiesCubesInOrder) {
    layout m;
    m.record(m.t.get());
    instance_ptr d = make_instance();
    ASSERT_EQ(TX_OK, tallix_merge(d.get(), m.t.get()));

    // Source cubes 0, 2, 3 become 0, 1, 2.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), cubes(d.get()));
    EXPECT_EQ(0, find_cube(d.get(), "web"));
    EXPECT_EQ(1, find_cube(d.get(), "db"));
    EXPECT_EQ(2, find_cube(d.get(), "top"));
    for (int id = 0; id < 4; ++id) {
        EXPECT_STREQ(tallix_get_metric_name(m.t.get(), id), tallix_get_metric_name(d.get(), id));
        EXPECT_EQ(tallix_get_metric_type(m.t.get(), id), tallix_get_metric_type(d.get(), id));
    }
    // Cell values are compared by tag text and metric name, not by id, so "db" can be checked
    // although it is cube 2 in the source and cube 1 in the copy.
    EXPECT_EQ(values_of(m.t.get(), m.web), values_of(d.get(), 0));
    EXPECT_EQ(values_of(m.t.get(), m.db), values_of(d.get(), 1));
    EXPECT_EQ(values_of(m.t.get(), m.top), values_of(d.get(), 2));
    // A cube's version counts the destructions in its slot of that instance. Slot 1 of the source
    // has lost a cube, but slot 1 of the destination has not, so the count stays 0.
    EXPECT_EQ(0, tallix_get_cube_version(d.get(), 1));
    // The copied top-K cube keeps its primary metric.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, incr(d.get(), 2, m.hits, named_cell("even"), -1));
}

// The two merges take different paths: the first finds no cubes and copies them, the second finds
// each cube by its key and adds to it.
TEST(Merge, SameSourceTwiceAddsCountersTwice) {
    layout m;
    m.record(m.t.get());
    instance_ptr d = make_instance();
    ASSERT_EQ(TX_OK, tallix_merge(d.get(), m.t.get()));
    ASSERT_EQ(TX_OK, tallix_merge(d.get(), m.t.get()));

    EXPECT_EQ(3u, cubes(d.get()).size());
    for (long long e = 0; e < 4; ++e) {
        // Counters add up, so endpoint 3 goes from 4 to 8. The same holds below for "db", where 3
        // becomes 6, and for the latency histograms, whose single value is counted twice.
        EXPECT_EQ(2 * (e + 1), counter(d.get(), 0, m.req, cell_of(e)));
        EXPECT_EQ(6, counter(d.get(), 1, m.req, cell_of(e + 10)));
        // A union with itself is the same sketch.
        EXPECT_EQ(blob(m.t.get(), m.web, m.users, cell_of(e)), blob(d.get(), 0, m.users, cell_of(e)));
        EXPECT_EQ(2, hist_total(d.get(), 0, m.lat, cell_of(e)));
    }
    // One recording leaves hits 20 and req 2 under each name, hence 40 and 4 after two merges.
    EXPECT_EQ(40, counter(d.get(), 2, m.hits, named_cell("odd")));
    EXPECT_EQ(4, counter(d.get(), 2, m.req, named_cell("even")));
}

// The source numbers a, b, unused and d as 0 to 3, and the destination starts with b as 0 and a as
// 1. Merging has to translate source ids 0, 1, 2, 3 to 1, 0, 2, 3, where the last two are ids it
// registers on the way.
TEST(Merge, MatchesMetricsByNameAndRegistersMissingOnes) {
    instance_ptr s = make_instance();
    ASSERT_EQ(0, tallix_register_counter(s.get(), "a"));
    ASSERT_EQ(1, tallix_register_counter(s.get(), "b"));
    ASSERT_EQ(2, tallix_register_hll(s.get(), "unused", 8));
    ASSERT_EQ(3, tallix_register_counter(s.get(), "d"));
    int shared = create_cube(s.get(), "shared", SAMPLING_MODE_COMPREHENSIVE, 0);
    int fresh = create_cube(s.get(), "fresh", SAMPLING_MODE_COMPREHENSIVE, 0);
    for (int c : {shared, fresh}) {
        ASSERT_EQ(TX_OK, incr(s.get(), c, 0, cell_of(1), 1));
        ASSERT_EQ(TX_OK, incr(s.get(), c, 1, cell_of(1), 2));
        ASSERT_EQ(TX_OK, incr(s.get(), c, 3, cell_of(1), 4));
    }

    instance_ptr d = make_instance();
    ASSERT_EQ(0, tallix_register_counter(d.get(), "b"));
    ASSERT_EQ(1, tallix_register_counter(d.get(), "a"));
    int d_shared = create_cube(d.get(), "shared", SAMPLING_MODE_COMPREHENSIVE, 0);
    // This makes a merge by id visible: "b" must end at 100 + 2 = 102, while adding the source's
    // id 0, which is "a", would give 101.
    ASSERT_EQ(TX_OK, incr(d.get(), d_shared, 0, cell_of(1), 100));

    ASSERT_EQ(TX_OK, tallix_merge(d.get(), s.get()));
    ASSERT_EQ(4u, n_metrics(d.get()));
    EXPECT_STREQ("unused", tallix_get_metric_name(d.get(), 2));
    EXPECT_EQ(METRIC_TYPE_HLL, tallix_get_metric_type(d.get(), 2));
    EXPECT_STREQ("d", tallix_get_metric_name(d.get(), 3));
    int d_fresh = find_cube(d.get(), "fresh");
    ASSERT_GE(d_fresh, 0);
    // "shared" exists on both sides and is merged, "fresh" exists only in the source and is
    // copied. Both paths must apply the same renumbering.
    for (int c : {d_shared, d_fresh}) {
        // Id 2 is absent because "unused" was registered but never recorded: the metric reaches
        // the instance, yet no cube holds a container for it.
        EXPECT_EQ((std::vector<int>{0, 1, 3}), metrics_used(d.get(), c));
        EXPECT_EQ(1, counter(d.get(), c, 1, cell_of(1)));  // "a"
        EXPECT_EQ(4, counter(d.get(), c, 3, cell_of(1)));  // "d"
    }
    EXPECT_EQ(102, counter(d.get(), d_shared, 0, cell_of(1)));  // "b"
    EXPECT_EQ(2, counter(d.get(), d_fresh, 0, cell_of(1)));
}

TEST(Merge, CubesOfDifferentModesAreNotMerged) {
    instance_ptr s = make_instance();
    int sc = tallix_register_counter(s.get(), "c");
    int s_x = create_cube(s.get(), "x", SAMPLING_MODE_TOPK, 4);
    int s_y = create_cube(s.get(), "y", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, incr(s.get(), s_x, sc, cell_of(1), 5));
    ASSERT_EQ(TX_OK, incr(s.get(), s_y, sc, cell_of(1), 6));

    instance_ptr d = make_instance();
    int dc = tallix_register_counter(d.get(), "c");
    int d_x = create_cube(d.get(), "x", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, incr(d.get(), d_x, dc, cell_of(2), 7));
    cube_values before = values_of(d.get(), d_x);

    // The error does not stop the merge. The refused "x" comes first in the source, and "y" after
    // it is still copied with its 6, so an error code here means that part of the source was
    // merged, not that nothing was.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(d.get(), s.get()));
    EXPECT_EQ(before, values_of(d.get(), d_x));
    EXPECT_EQ(6, counter(d.get(), find_cube(d.get(), "y"), dc, cell_of(1)));
}

// Both cubes are called "top" and have the same K, but one ranks by "bytes" and the other by
// "pkts". Their counts measure different things, so the destination cube must stay as it was.
TEST(Merge, TopkCubesWithDifferentlyNamedPrimaryMetricsAreNotMerged) {
    instance_ptr s = make_instance();
    tallix_register_counter(s.get(), "pkts");
    int s_bytes = tallix_register_counter(s.get(), "bytes");
    int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, tallix_cube_set_primary_metric(s.get(), s_top, s_bytes));
    ASSERT_EQ(TX_OK, incr(s.get(), s_top, s_bytes, cell_of(1), 5));

    instance_ptr d = make_instance();
    int d_pkts = tallix_register_counter(d.get(), "pkts");
    int d_top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, tallix_cube_set_primary_metric(d.get(), d_top, d_pkts));
    ASSERT_EQ(TX_OK, incr(d.get(), d_top, d_pkts, cell_of(2), 9));
    cube_values before = values_of(d.get(), d_top);

    // The mismatch is also reported on standard output, and the exact text is part of the check.
    // The result is kept in rc so that the capture ends before any assertion can print into it.
    testing::internal::CaptureStdout();
    int rc = tallix_merge(d.get(), s.get());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(TX_ERR_INVALID_PARAM, rc);
    EXPECT_EQ("primary metric name not match, name instance: pkts, name src: bytes\n", out);
    EXPECT_EQ(before, values_of(d.get(), d_top));
}

TEST(Merge, TopkCubeWithoutAPrimaryMasterIsNotMerged) {
    // Top-K cubes whose primary metric id has no master on one side.
    struct side_setup {
        const char* what;
        bool dest_has_metric;
    };
    for (side_setup c : {side_setup{"source lacks it", true}, side_setup{"both lack it", false}}) {
        SCOPED_TRACE(c.what);
        instance_ptr s = make_instance();
        // The source registers no metric at all, so the id its cube ranks by names nothing, and
        // there is no name to compare with the destination's.
        create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 4);
        instance_ptr d = make_instance();
        int d_top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 4);
        if (c.dest_has_metric) {
            int m = tallix_register_counter(d.get(), "hits");
            ASSERT_EQ(TX_OK, incr(d.get(), d_top, m, cell_of(1), 3));
        }
        cube_values before = values_of(d.get(), d_top);
        testing::internal::CaptureStdout();
        EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(d.get(), s.get()));
        // This failure is told by the return code alone; a message is printed when both sides have
        // a primary metric and the names differ.
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(before, values_of(d.get(), d_top));
    }
}

// K is 4 in the source and 16 in the destination. Unlike a differing mode or primary metric, this
// does not turn into an error.
TEST(Merge, TopkCubesWithDifferentParametersAreSkippedSilently) {
    instance_ptr s = make_instance();
    int sh = tallix_register_counter(s.get(), "hits");
    int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, incr(s.get(), s_top, sh, cell_of(1), 5));

    instance_ptr d = make_instance();
    int dh = tallix_register_counter(d.get(), "hits");
    int d_top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 16);

    // The result is TX_OK although the source's cell with 5 hits was not taken over, so a caller
    // cannot learn of the skipped cube from the return code.
    EXPECT_EQ(TX_OK, tallix_merge(d.get(), s.get()));
    EXPECT_EQ(0u, n_cells(d.get(), d_top));
    EXPECT_EQ(std::vector<int>{dh}, metrics_used(d.get(), d_top));
}

// Metrics are matched by name, but the type must agree too. The source's "x" is a counter and the
// destination's an HLL, so "x" has no counterpart and its data is dropped, both when merging into
// cube "c" and when copying cube "new".
TEST(Merge, MetricNamedAlikeWithAnotherTypeIsNeverMerged) {
    instance_ptr s = make_instance();
    int s_x = tallix_register_counter(s.get(), "x");
    int s_n = tallix_register_counter(s.get(), "n");
    int s_c = create_cube(s.get(), "c", SAMPLING_MODE_COMPREHENSIVE, 0);
    int s_new = create_cube(s.get(), "new", SAMPLING_MODE_COMPREHENSIVE, 0);
    for (int c : {s_c, s_new}) {
        ASSERT_EQ(TX_OK, incr(s.get(), c, s_x, cell_of(1), 5));
        ASSERT_EQ(TX_OK, incr(s.get(), c, s_n, cell_of(1), 6));
    }

    // "n" is id 0 here and id 1 in the source, where "x" has id 0. Ignoring the type clash would
    // also be visible as data under the wrong id.
    instance_ptr d = make_instance();
    int d_n = tallix_register_counter(d.get(), "n");
    int d_x = tallix_register_hll(d.get(), "x", 10);
    int d_c = create_cube(d.get(), "c", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, hll_add(d.get(), d_c, d_x, cell_of(1), "k"));
    // The sketch is saved before the merge because the count of metrics alone would not reveal
    // that it had been altered.
    std::string sketch = blob(d.get(), d_c, d_x, cell_of(1));

    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(d.get(), s.get()));
    EXPECT_EQ(2u, n_metrics(d.get()));
    EXPECT_EQ(METRIC_TYPE_HLL, tallix_get_metric_type(d.get(), d_x));
    // Everything else is merged; the sketch is untouched.
    EXPECT_EQ(6, counter(d.get(), d_c, d_n, cell_of(1)));
    EXPECT_EQ(sketch, blob(d.get(), d_c, d_x, cell_of(1)));
    // The copied cube holds no container of the counter "x".
    int d_new = find_cube(d.get(), "new");
    ASSERT_GE(d_new, 0);
    EXPECT_EQ(std::vector<int>{d_n}, metrics_used(d.get(), d_new));
    EXPECT_EQ(6, counter(d.get(), d_new, d_n, cell_of(1)));
    EXPECT_EQ(values_of(d.get(), d_new), (cube_values{{"endpoint=1;", {{"n", "6"}}}}));
}

// A top-K cube cannot be kept without the metric it ranks by. As "x" is a histogram in the
// destination, the whole cube is left out instead of being copied without its ranking.
TEST(Merge, TopkCubeRankedByAMetricOfAnotherTypeIsNotCopied) {
    instance_ptr s = make_instance();
    int s_x = tallix_register_counter(s.get(), "x");
    int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, tallix_cube_set_primary_metric(s.get(), s_top, s_x));
    ASSERT_EQ(TX_OK, incr(s.get(), s_top, s_x, cell_of(1), 5));

    instance_ptr d = make_instance();
    tallix_register_hist(d.get(), "x", 1, 100, 2);
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(d.get(), s.get()));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(d.get(), "top"));
}

TEST(Merge, MetricsThatWouldClashWithADeltaFieldAreNotAdded) {
    // Each instance alone is sound, but the source's HLL "c_delta" is the
    // name of the destination counter c's delta field, and the delta field of
    // its counter u is the name of the destination's HLL "u_delta": neither
    // is added. Everything else is merged.
    instance_ptr s = make_instance();
    // Counters are exported with a second field named after them plus "_delta". That is why an HLL
    // called "c_delta" and a counter called "c" cannot live in one instance.
    const int s_cd = tallix_register_hll(s.get(), "c_delta", 8);
    const int s_u = tallix_register_counter(s.get(), "u");
    const int s_ok = tallix_register_counter(s.get(), "ok");
    const int s_k = create_cube(s.get(), "k", SAMPLING_MODE_COMPREHENSIVE, 0);
    const int s_new = create_cube(s.get(), "new", SAMPLING_MODE_COMPREHENSIVE, 0);
    for (int c : {s_k, s_new}) {
        ASSERT_EQ(TX_OK, hll_add(s.get(), c, s_cd, cell_of(1), "x"));
        ASSERT_EQ(TX_OK, incr(s.get(), c, s_u, cell_of(1), 5));
        ASSERT_EQ(TX_OK, incr(s.get(), c, s_ok, cell_of(1), 6));
    }
    // A top-K cube ranked by the counter that is not added is not copied.
    const int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, tallix_cube_set_primary_metric(s.get(), s_top, s_u));
    ASSERT_EQ(TX_OK, incr(s.get(), s_top, s_u, cell_of(1), 1));

    instance_ptr d = make_instance();
    const int d_c = tallix_register_counter(d.get(), "c");
    const int d_ud = tallix_register_hll(d.get(), "u_delta", 8);
    const int d_k = create_cube(d.get(), "k", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, incr(d.get(), d_k, d_c, cell_of(1), 7));
    ASSERT_EQ(TX_OK, hll_add(d.get(), d_k, d_ud, cell_of(1), "y"));

    // The first round registers "ok" and copies "new"; the second finds both in place. The
    // refusals and the metric count of 3 must be the same each time, and only "ok" grows, from 6
    // to 12.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(d.get(), s.get())) << round;
        ASSERT_EQ(3u, n_metrics(d.get()));
        EXPECT_STREQ("ok", tallix_get_metric_name(d.get(), 2));
        EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(d.get(), "top"));
        const int d_new = find_cube(d.get(), "new");
        ASSERT_GE(d_new, 0);
        // "k" keeps its own two metrics and gains "ok" as id 2, while the copied "new" holds "ok"
        // alone, since its other two metrics were refused.
        EXPECT_EQ((std::vector<int>{d_c, d_ud, 2}), metrics_used(d.get(), d_k));
        EXPECT_EQ(std::vector<int>{2}, metrics_used(d.get(), d_new));
        EXPECT_EQ(6 * (round + 1), counter(d.get(), d_k, 2, cell_of(1)));
        EXPECT_EQ(7, counter(d.get(), d_k, d_c, cell_of(1)));
    }

    // With delta output every object names each field once.
    tallix_json_exporter* e = tallix_json_exporter_new();
    tallix_json_exporter_enable_delta(e);
    test::c_text text(tallix_json_exporter_export(e, d.get(), timeval{1, 0}));
    // The exporter is freed before the next assertion, because a fatal failure returns from the
    // test at once and would leak it. The text has its own owner and is still read below.
    tallix_json_exporter_free(e);
    ASSERT_NE(text, nullptr);
    const std::string out(text.get());
    // The patterns include the opening quote and the colon, so a field counts only under its full
    // name: searching for c_delta does not match inside a longer name.
    const auto count = [&](const std::string& field) {
        int n = 0;
        for (size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1)) ++n;
        return n;
    };
    // One occurrence each: the delta of counter "c" and the HLL "u_delta", both in "k". Had the
    // merge added the clashing metrics, an object would carry one name twice, which JSON readers
    // resolve differently.
    EXPECT_EQ(1, count("\"c_delta\":")) << out;
    EXPECT_EQ(1, count("\"u_delta\":")) << out;
    EXPECT_EQ(2, count("\"ok_delta\":")) << out;  // one per cube

    // The other way round the same names clash: neither "c" nor "u_delta" is added to s.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(s.get(), d.get()));
    EXPECT_EQ(3u, n_metrics(s.get()));
    // Registration keeps the same rule as merging: "c" is refused because its delta field would
    // take the name of the existing HLL "c_delta".
    EXPECT_EQ(TX_ERR_INVALID_KEY, tallix_register_counter(s.get(), "c"));
}

// The destination holds at most two cells and already has endpoint 0, so exactly one new cell
// fits. With source cells 1, 2, 0 the first is added, the second refused, and endpoint 0 still
// goes from 10 to 11: a refusal must not end the loop over the cells.
TEST(Merge, FullComprehensiveCubeRefusesOnlyNewCells) {
    struct full_case {
        const char* what;
        std::vector<long long> src_cells;  // recorded in this order: source cell ids ascend
        cube_values expected;
    };
    const cube_values one_fits = {{"endpoint=0;", {{"c", "10"}}}, {"endpoint=1;", {{"c", "1"}}}};
    const cube_values held_merged = {{"endpoint=0;", {{"c", "11"}}}, {"endpoint=1;", {{"c", "1"}}}};
    const std::vector<full_case> cases = {
        {"three new cells: one fits", {1, 2, 3}, one_fits},
        {"a held cell after a refused one", {1, 2, 0}, held_merged},
        {"a held cell after several refused ones", {1, 2, 3, 0}, held_merged},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.what);
        instance_ptr s = make_instance();
        int sm = tallix_register_counter(s.get(), "c");
        int sc = create_cube(s.get(), "cube", SAMPLING_MODE_COMPREHENSIVE, 0);
        for (long long e : c.src_cells) ASSERT_EQ(TX_OK, incr(s.get(), sc, sm, cell_of(e), 1));

        instance_ptr d = make_instance();
        int dm = tallix_register_counter(d.get(), "c");
        // The last argument limits this cube to two cells.
        int dc = create_cube(d.get(), "cube", SAMPLING_MODE_COMPREHENSIVE, 2);
        ASSERT_EQ(TX_OK, incr(d.get(), dc, dm, cell_of(0), 10));

        // Refused cells do not change the result: the merge returns TX_OK even though endpoints 2
        // and 3 are lost.
        EXPECT_EQ(TX_OK, tallix_merge(d.get(), s.get()));
        EXPECT_EQ(c.expected, values_of(d.get(), dc));
    }
}

// Merged cells need ids that the destination then treats as taken. Otherwise a cell created later
// could get the id of a living one, and the two would add into the same values.
TEST(Merge, TopkMergeLeavesEveryLivingCellItsOwnId) {
    instance_ptr s = make_instance();
    int sh = tallix_register_counter(s.get(), "hits");
    int so = tallix_register_counter(s.get(), "other");
    int s_top = create_cube(s.get(), "top", SAMPLING_MODE_TOPK, 8);
    const char* src_names[] = {"b", "c", "d"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TX_OK, incr(s.get(), s_top, sh, named_cell(src_names[i]), 100 + i));
        ASSERT_EQ(TX_OK, incr(s.get(), s_top, so, named_cell(src_names[i]), i + 1));
    }

    instance_ptr d = make_instance();
    int dh = tallix_register_counter(d.get(), "hits");
    int d_o = tallix_register_counter(d.get(), "other");
    // K is 8 and the test ends with six names, so nothing is evicted and the expected values are
    // exact.
    int d_top = create_cube(d.get(), "top", SAMPLING_MODE_TOPK, 8);
    ASSERT_EQ(TX_OK, incr(d.get(), d_top, dh, named_cell("a"), 50));

    ASSERT_EQ(TX_OK, tallix_merge(d.get(), s.get()));
    // Newcomers after the merge get cells of their own.
    ASSERT_EQ(TX_OK, incr(d.get(), d_top, dh, named_cell("e"), 60));
    // The odd size makes a shared id show in the second metric: if "e" sat on the id of "b", "c"
    // or "d", their small counts of 1, 2 or 3 would be mixed with 1000.
    ASSERT_EQ(TX_OK, incr(d.get(), d_top, d_o, named_cell("e"), 1000));
    ASSERT_EQ(TX_OK, incr(d.get(), d_top, dh, named_cell("f"), 70));

    cube_values expected = {
        {"name=\"a\";", {{"hits", "50"}}},
        {"name=\"b\";", {{"hits", "100"}, {"other", "1"}}},
        {"name=\"c\";", {{"hits", "101"}, {"other", "2"}}},
        {"name=\"d\";", {{"hits", "102"}, {"other", "3"}}},
        {"name=\"e\";", {{"hits", "60"}, {"other", "1000"}}},
        {"name=\"f\";", {{"hits", "70"}}},
    };
    EXPECT_EQ(expected, values_of(d.get(), d_top));
    EXPECT_EQ(6, tallix_get_used_sampling(d.get(), d_top));
}

TEST(Merge, NullOrSelfChangesNothing) {
    layout m;
    m.record(m.t.get());
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_merge(nullptr, m.t.get()));
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_merge(m.t.get(), nullptr));
    cube_values before = values_of(m.t.get(), m.top);
    // Merging an instance into itself would read the cells it is changing, so it is refused. Had
    // it run, endpoint 3 would hold 8 instead of the 4 checked below.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_merge(m.t.get(), m.t.get()));
    EXPECT_EQ(before, values_of(m.t.get(), m.top));
    EXPECT_EQ(4, counter(m.t.get(), m.web, m.req, cell_of(3)));
}

TEST(Merge, LeavesVersionsAlone) {
    layout m;
    m.record(m.t.get());
    instance_ptr d = make_instance();
    int d_a = create_cube(d.get(), "a", SAMPLING_MODE_COMPREHENSIVE, 0);
    int d_b = create_cube(d.get(), "b", SAMPLING_MODE_COMPREHENSIVE, 0);
    // Destroying "a" sets the count of slot 0 to 1, and the reset sets the instance version to 1.
    // The source was never reset, so copying its version would turn the 1 back into 0.
    ASSERT_EQ(TX_OK, tallix_destroy_cube(d.get(), d_a));
    tallix_reset(d.get());
    ASSERT_EQ(TX_OK, tallix_merge(d.get(), m.t.get()));
    EXPECT_EQ(1u, tallix_get_version(d.get()));
    // "web" took the emptied slot 0, which keeps its count; later cubes start at 0.
    EXPECT_EQ(d_a, find_cube(d.get(), "web"));
    EXPECT_EQ(1, tallix_get_cube_version(d.get(), d_a));
    EXPECT_EQ(0, tallix_get_cube_version(d.get(), d_b));
    EXPECT_EQ(0, tallix_get_cube_version(d.get(), find_cube(d.get(), "top")));
}

// ------------------------------------------------------------ calibration

TEST(Calibrate, KeepsUnchangedCubesAndReplacesTheOthers) {
    layout m;
    instance_ptr r = fork_of(m.t);
    // Calibrate before recording: a new fork starts its cube versions at 0, and data in a slot
    // where the master counts a destruction would be dropped later.
    ASSERT_EQ(TX_OK, tallix_calibrate(m.t.get(), r.get()));
    m.record(r.get());
    // Cubes of the replica's own, in slots 1 and 4.
    ASSERT_EQ(1, create_cube(r.get(), "own", SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(4, create_cube(r.get(), "own2", SAMPLING_MODE_COMPREHENSIVE, 0));

    // The master replaces "db" (slot 2) by "db2", fills slot 1 and registers a metric.
    ASSERT_EQ(TX_OK, tallix_destroy_cube(m.t.get(), m.db));
    ASSERT_EQ(1, create_cube(m.t.get(), "filler", SAMPLING_MODE_COMPREHENSIVE, 0));
    // Both emptied slots are filled from the lowest, so "filler" takes 1 and "db2" takes 2. The
    // order of these two calls decides which cube goes where.
    ASSERT_EQ(m.db, create_cube(m.t.get(), "db2", SAMPLING_MODE_COMPREHENSIVE, 0));
    int errors = tallix_register_counter(m.t.get(), "errors");
    cube_values web_before = values_of(r.get(), m.web);
    cube_values top_before = values_of(r.get(), m.top);

    // Slots 0 and 3 are unchanged in the master and keep their data. Slot 2 has been destroyed and
    // refilled, so it comes back empty; slot 1 changes from "own" to "filler"; slot 4 is dropped
    // since the master has no cube there.
    ASSERT_EQ(TX_OK, tallix_calibrate(m.t.get(), r.get()));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), cubes(r.get()));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(r.get(), "own"));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(r.get(), "own2"));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(r.get(), "db"));
    EXPECT_EQ(1, find_cube(r.get(), "filler"));
    EXPECT_EQ(m.db, find_cube(r.get(), "db2"));
    EXPECT_EQ(0u, n_cells(r.get(), m.db));
    EXPECT_EQ(web_before, values_of(r.get(), m.web));
    EXPECT_EQ(top_before, values_of(r.get(), m.top));
    for (int slot = 0; slot < 5; ++slot)
        EXPECT_EQ(tallix_get_cube_version(m.t.get(), slot), tallix_get_cube_version(r.get(), slot)) << slot;
    EXPECT_STREQ("errors", tallix_get_metric_name(r.get(), errors));
    // A kept cube must also accept a metric registered after it was created, not just the ones it
    // already had.
    EXPECT_EQ(TX_OK, incr(r.get(), m.web, errors, cell_of(0), 1));
    EXPECT_EQ(TX_OK, incr(r.get(), m.db, m.req, cell_of(0), 1));

    // A second calibration changes nothing.
    const std::string before = snapshot(r.get());
    // The values of "web" are read again because the increment of "errors" above changed them.
    // "top" was not touched, so its earlier values still serve.
    web_before = values_of(r.get(), m.web);
    ASSERT_EQ(TX_OK, tallix_calibrate(m.t.get(), r.get()));
    EXPECT_EQ(before, snapshot(r.get()));
    EXPECT_EQ(web_before, values_of(r.get(), m.web));
    EXPECT_EQ(top_before, values_of(r.get(), m.top));
}

// The master's slot 1 has count 1 and holds a live cube, while the fork starts at 0. Calibration
// takes the differing count as a sign that the cube was replaced, so what was recorded there is
// lost. "web" has count 0 on both sides and keeps its cell. A fork should therefore be calibrated
// before its first recording.
TEST(Calibrate, FreshForkLosesCubesInSlotsWithDestructions) {
    layout m;  // slot 1 was emptied once
    ASSERT_EQ(1, create_cube(m.t.get(), "again", SAMPLING_MODE_COMPREHENSIVE, 0));
    instance_ptr r = fork_of(m.t);
    ASSERT_EQ(TX_OK, incr(r.get(), 1, m.req, cell_of(1), 1));
    ASSERT_EQ(TX_OK, incr(r.get(), m.web, m.req, cell_of(1), 1));
    ASSERT_EQ(TX_OK, tallix_calibrate(m.t.get(), r.get()));
    EXPECT_EQ(0u, n_cells(r.get(), 1));
    EXPECT_EQ(1, tallix_get_cube_version(r.get(), 1));
    EXPECT_EQ(1u, n_cells(r.get(), m.web));
}

TEST(Calibrate, GrowsToTheMastersCapacity) {
    instance_ptr m = make_instance();
    // Forked while the master is still empty, so all 70 metrics and 130 cubes have to arrive
    // through calibration.
    instance_ptr r = fork_of(m);
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(i, tallix_register_counter(m.get(), (numbered("m", i)).c_str()));
    for (int i = 0; i < 130; ++i)
        ASSERT_EQ(i, create_cube(m.get(), std::to_string(i).c_str(), SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));
    EXPECT_EQ(130u, cubes(r.get()).size());
    EXPECT_EQ(129, find_cube(r.get(), "129"));
    EXPECT_STREQ("m69", tallix_get_metric_name(r.get(), 69));
    // Recording the last metric in the last cube shows that the new slots are usable, not merely
    // listed.
    EXPECT_EQ(TX_OK, incr(r.get(), 129, 69, cell_of(1), 1));
}

// The replica's own metrics occupy ids the master may hand out later. Here id 1 is a counter in
// the replica and becomes a histogram in the master, so the old container must go before the id
// gets its new meaning.
TEST(Calibrate, DropsWhatTheReplicaRegisteredItself) {
    instance_ptr m = make_instance();
    int hits = tallix_register_counter(m.get(), "hits");
    int web = create_cube(m.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    instance_ptr r = fork_of(m);
    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));

    // The replica registers two metrics of its own and records them.
    int mine = tallix_register_counter(r.get(), "mine");
    int more = tallix_register_hll(r.get(), "more", 8);
    ASSERT_EQ(1, mine);
    ASSERT_EQ(2, more);
    ASSERT_EQ(TX_OK, incr(r.get(), web, hits, cell_of(1), 3));
    ASSERT_EQ(TX_OK, incr(r.get(), web, mine, cell_of(1), 4));
    ASSERT_EQ(TX_OK, hll_add(r.get(), web, more, cell_of(1), "k"));

    // The master registers a histogram under id 1.
    int lat = tallix_register_hist(m.get(), "lat", 1, 1000, 2);
    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));

    EXPECT_EQ(2u, n_metrics(r.get()));
    EXPECT_STREQ("lat", tallix_get_metric_name(r.get(), lat));
    EXPECT_EQ(METRIC_TYPE_HISTOGRAM, tallix_get_metric_type(r.get(), lat));
    EXPECT_EQ(-1, tallix_get_metric_type(r.get(), 2));
    // The kept cube holds only the master's metric; the new one records.
    EXPECT_EQ(std::vector<int>{hits}, metrics_used(r.get(), web));
    EXPECT_EQ(3, counter(r.get(), web, hits, cell_of(1)));
    EXPECT_EQ(TX_OK, hist(r.get(), web, lat, cell_of(1), 5));
    // Their names are gone: registering them again gives fresh ids, and a
    // merge matches the master's name to the master's id.
    EXPECT_EQ(2, tallix_register_counter(r.get(), "mine"));
    instance_ptr agg = fork_of(m);
    ASSERT_EQ(TX_OK, tallix_merge(agg.get(), r.get()));
    // The aggregate starts with "hits" and "lat" from the master; "mine" is the third, added by
    // the merge although nothing was recorded under it since it was registered again.
    EXPECT_EQ(3u, n_metrics(agg.get()));
    EXPECT_EQ(3, counter(agg.get(), web, hits, cell_of(1)));
    EXPECT_EQ(1, hist_total(agg.get(), web, lat, cell_of(1)));
}

// The key "y" is in slot 2 of the replica and in slot 1 of the master. The replica's own cube has
// to leave before the master's is placed, or one key would name two cubes.
TEST(Calibrate, ReplicaCubeWithAKeyTheMasterHoldsElsewhere) {
    instance_ptr m = make_instance();
    int c = tallix_register_counter(m.get(), "c");
    create_cube(m.get(), "base", SAMPLING_MODE_COMPREHENSIVE, 0);
    instance_ptr r = fork_of(m);
    // The replica creates "x" in slot 1 and "y" in slot 2; the master puts "y" in slot 1.
    ASSERT_EQ(1, create_cube(r.get(), "x", SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(2, create_cube(r.get(), "y", SAMPLING_MODE_COMPREHENSIVE, 0));
    ASSERT_EQ(TX_OK, incr(r.get(), 2, c, cell_of(1), 1));
    ASSERT_EQ(1, create_cube(m.get(), "y", SAMPLING_MODE_COMPREHENSIVE, 0));

    ASSERT_EQ(TX_OK, tallix_calibrate(m.get(), r.get()));
    EXPECT_EQ((std::vector<int>{0, 1}), cubes(r.get()));
    EXPECT_EQ(1, find_cube(r.get(), "y"));
    EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(r.get(), "x"));
    // The count recorded in the replica's "y" is not moved along with the name: the cube in slot 1
    // is a new, empty one.
    EXPECT_EQ(0u, n_cells(r.get(), 1));
    EXPECT_EQ(TX_OK, incr(r.get(), 1, c, cell_of(1), 1));
    // Creating "x" again succeeds and lands in slot 2, so calibration freed both the key and the
    // slot.
    EXPECT_EQ(2, create_cube(r.get(), "x", SAMPLING_MODE_COMPREHENSIVE, 0));
}

TEST(Calibrate, NullArgumentsChangeNothing) {
    instance_ptr m = make_instance();
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_calibrate(nullptr, m.get()));
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_calibrate(m.get(), nullptr));
}

// ------------------------------------------------- cube-level operations

TEST(CubeOperations, DupForkAndMergeRenumberThroughTheMap) {
    instance_ptr a = make_instance();
    ASSERT_EQ(0, tallix_register_counter(a.get(), "x"));
    ASSERT_EQ(1, tallix_register_counter(a.get(), "y"));
    int ca = create_cube(a.get(), "c", SAMPLING_MODE_TOPK, 4);
    ASSERT_EQ(TX_OK, tallix_cube_set_primary_metric(a.get(), ca, 1));
    ASSERT_EQ(TX_OK, incr(a.get(), ca, 1, cell_of(1), 5));
    ASSERT_EQ(TX_OK, incr(a.get(), ca, 0, cell_of(1), 2));
    // This is a plain pointer to a cube that instance a owns. It stays valid because a lives to
    // the end of the test and its cube is not destroyed.
    const tx_cube* src = a->cube[size_t(ca)].get();

    // b registered the two names the other way round.
    instance_ptr b = make_instance();
    ASSERT_EQ(0, tallix_register_counter(b.get(), "y"));
    ASSERT_EQ(1, tallix_register_counter(b.get(), "x"));
    // Indexed by source id, the entry is the destination id: "x" goes from 0 to 1 and "y" from 1
    // to 0.
    const int a_to_b[] = {1, 0};
    int cb = tallix_append_cube_to_instance(b.get(), tallix_cube_dup(src, a_to_b));
    ASSERT_EQ(0, cb);
    EXPECT_EQ(2, counter(b.get(), cb, 1, cell_of(1)));  // "x"
    EXPECT_EQ(5, counter(b.get(), cb, 0, cell_of(1)));  // "y"
    // The ranking metric is an id as well, so the copy must translate it from 1 to 0; left at 1,
    // it would rank by "x".
    EXPECT_EQ(0, b->cube[0]->primary_metric_id);        // "y" ranks the copy too

    // Adding the same source again doubles both counters, from 2 to 4 and from 5 to 10.
    tallix_cube_merge(b->cube[0].get(), src, a_to_b);
    EXPECT_EQ(4, counter(b.get(), cb, 1, cell_of(1)));
    EXPECT_EQ(10, counter(b.get(), cb, 0, cell_of(1)));
    // Mode mismatches and null handles are ignored.
    int other = create_cube(b.get(), "other", SAMPLING_MODE_COMPREHENSIVE, 0);
    tallix_cube_merge(b->cube[size_t(other)].get(), src, a_to_b);
    // Here both cubes are top-K, so they match each other but not the function, which handles
    // comprehensive cubes.
    tallix_cube_merge_comprehensive(b->cube[0].get(), src, a_to_b);
    tallix_cube_merge_topk(b->cube[size_t(other)].get(), src, a_to_b);
    tallix_cube_merge(nullptr, src, a_to_b);
    // The map swaps the two ids, so a merge that ran would add the count of "y" to "x", which must
    // still read 4 below.
    tallix_cube_merge(b->cube[0].get(), b->cube[0].get(), a_to_b);  // into itself
    EXPECT_EQ(0u, n_cells(b.get(), other));
    EXPECT_EQ(4, counter(b.get(), cb, 1, cell_of(1)));

    instance_ptr c = make_instance();
    // A cube fork takes no map and keeps its ids, so this instance has to register the names in
    // the same order as the source for the primary id 1 to mean "y" again.
    tallix_register_counter(c.get(), "x");
    tallix_register_counter(c.get(), "y");
    ASSERT_EQ(0, tallix_append_cube_to_instance(c.get(), tallix_cube_fork(src)));
    EXPECT_EQ(0u, n_cells(c.get(), 0));
    EXPECT_EQ(1, c->cube[0]->primary_metric_id);
    EXPECT_EQ(nullptr, tallix_cube_fork(nullptr));
    EXPECT_EQ(nullptr, tallix_cube_dup(nullptr, a_to_b));
}
