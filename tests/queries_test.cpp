/*
 * Reads back what a metrics instance has recorded: counter values, the cells of a metric or a
 * cube, the metrics of a cube and serialized blobs. The fixture makes the same few recordings
 * before each test, so expected ids, values and list orders follow from its order of calls.
 * Outputs are often preset to a marker, which tells a call that clears them from one that leaves
 * them alone. Arrays handed out by the library belong to the caller and are freed in a helper or
 * in the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tallix/instance.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

// Two cubes; counters a and b; a recorded under X and Z in cube 0, b under Y in cube 0.
struct Queries : ::testing::Test {
    instance_ptr t = make_instance();
    int cube = -1, other = -1, a = -1, b = -1, u = -1;
    tallix_tag X = str_tag("cell", "x"), Y = str_tag("cell", "y"), Z = int_tag("code", 500);

    void SetUp() override {
        tallix_tag s0 = str_tag("service", "api"), s1 = str_tag("service", "db");
        cube = tallix_create_cube(t.get(), &s0, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        other = tallix_create_cube(t.get(), &s1, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        a = tallix_register_counter(t.get(), "a");
        b = tallix_register_counter(t.get(), "b");
        // Registered but not recorded by the fixture, so neither cube holds a container for it.
        // Tests use it both as a metric of the wrong type and as one without data.
        u = tx::append_metric_to_instance(
            *t, tx::metric_new("u", METRIC_TYPE_HLL, tx::construct_parameters(METRIC_TYPE_HLL, 12)));
        // The order fixes the cell ids in the first cube: X gets 0, Y gets 1 and Z gets 2. The
        // list tests expect exactly this order.
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, a, &X, 1, 1), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, b, &Y, 1, 2), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, a, &Z, 1, 3), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), other, b, &X, 1, 4), TX_OK);
    }
    // Looks up a one-tag cell. The marker -99 is neither a recorded value nor the 0 expected on
    // failure, so a lookup that writes nothing is noticed.
    int get(int cube_id, int metric, tallix_tag tag, int64_t* v) {
        tallix_tag_list list = {&tag, 1};
        *v = -99;
        return tallix_counter_get(t.get(), cube_id, metric, &list, v);
    }
    // The cells as "key=value" texts, in list order.
    static std::vector<std::string> texts(tallix_tag_list* cells, size_t n) {
        // Takes over the array: the texts are copied out before it is freed, so callers must not
        // use cells afterwards. It reads the first tag of each cell, which must exist and be a
        // string or an integer.
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            const tallix_tag& tag = cells[i].tag[0];
            out.push_back(std::string(tag.key) + "=" +
                          (tag.type == TAG_CSTRING ? std::string(tag.value_str) : std::to_string(tag.value_longlong)));
        }
        tallix_tag_list_arr_free(cells, n);
        return out;
    }
    std::vector<std::string> cells_of_metric(int cube_id, int metric) {
        tallix_tag_list* cells = nullptr;
        size_t n = 0;
        tallix_get_cells_used_by_metric(t.get(), cube_id, metric, &cells, &n);
        return texts(cells, n);
    }
    // The outputs start as null and 0 because an invalid cube leaves them untouched, and texts()
    // would otherwise read and free an unset pointer.
    std::vector<std::string> cells_of_cube(int cube_id) {
        tallix_tag_list* cells = nullptr;
        size_t n = 0;
        tallix_get_cells_used_by_cube(t.get(), cube_id, &cells, &n);
        return texts(cells, n);
    }
};

}  // namespace

TEST_F(Queries, CounterGetCodes) {
    int64_t v = 0;
    tallix_tag bad = X;
    // Key and value stay valid, so the type alone must cause the refusal.
    bad.type = tx_tag_type(-1);
    struct Case {
        const char* what;
        int cube, metric;
        tallix_tag tag;
        int rc;
        int64_t value;
    };
    // The codes show which part of the lookup failed. In the other cube X is a cell, but a has no
    // container there, so the metric is reported; Y is a cell of the first cube, but holds no
    // value of a, so the tag is reported. Every refused row expects the output to be set to 0.
    const Case cases[] = {
        {"found", cube, a, X, TX_OK, 1},
        {"found by integer tag", cube, a, Z, TX_OK, 3},
        {"bad cube", 9, a, X, TX_ERR_INVALID_CUBE_ID, 0},
        {"negative cube", -2, a, X, TX_ERR_INVALID_CUBE_ID, 0},
        {"recorded elsewhere only", other, a, X, TX_ERR_INVALID_METRIC_ID, 0},
        {"HLL metric", cube, u, X, TX_ERR_INVALID_METRIC_ID, 0},
        {"unregistered metric", cube, 77, X, TX_ERR_INVALID_METRIC_ID, 0},
        {"negative metric", cube, -1, X, TX_ERR_INVALID_METRIC_ID, 0},
        {"cell of another metric", cube, a, Y, TX_ERR_INVALID_TAG, 0},
        {"no such cell", cube, a, str_tag("cell", "none"), TX_ERR_INVALID_TAG, 0},
        {"malformed tag", cube, a, bad, TX_ERR_INVALID_TAG, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(c.cube, c.metric, c.tag, &v), c.rc) << c.what;
        EXPECT_EQ(v, c.value) << c.what;
    }
    EXPECT_EQ(tallix_counter_get(t.get(), cube, a, nullptr, &v), TX_ERR_INVALID_TAG);
    tallix_tag_list null_array = {nullptr, 1};
    EXPECT_EQ(tallix_counter_get(t.get(), cube, a, &null_array, &v), TX_ERR_INVALID_TAG);
    tallix_tag_list list = {&X, 1};
    EXPECT_EQ(tallix_counter_get(t.get(), cube, a, &list, nullptr), TX_ERR_INVALID_PARAM);
}

TEST_F(Queries, CellListsInIdOrder) {
    // Y has id 1 but was recorded under b alone, so the list of a goes from cell 0 to cell 2.
    EXPECT_EQ(cells_of_metric(cube, a), (std::vector<std::string>{"cell=x", "code=500"}));
    EXPECT_EQ(cells_of_metric(cube, b), (std::vector<std::string>{"cell=y"}));
    EXPECT_EQ(cells_of_cube(cube), (std::vector<std::string>{"cell=x", "cell=y", "code=500"}));
    EXPECT_EQ(cells_of_cube(other), (std::vector<std::string>{"cell=x"}));
    // No container, or a bad cube: cleared outputs.
    EXPECT_TRUE(cells_of_metric(other, a).empty());
    EXPECT_TRUE(cells_of_metric(cube, u).empty());
    EXPECT_TRUE(cells_of_metric(9, a).empty());

    // An invalid cube leaves the caller's outputs alone.
    tallix_tag_list sentinel;
    // Points at a local, which must not be freed; that is why this check calls the library
    // directly and not through cells_of_cube().
    tallix_tag_list* cells = &sentinel;
    size_t n = 42;
    tallix_get_cells_used_by_cube(t.get(), 9, &cells, &n);
    EXPECT_EQ(cells, &sentinel);
    EXPECT_EQ(n, 42u);
}

TEST_F(Queries, CellsKeepTheTagsOfTheirFirstRecording) {
    // Integer 0 and double +0.0 have the same bytes: one cell, listed as first recorded.
    tallix_tag zi = int_tag("zero", 0), zd = test::dbl_tag("zero", 0.0);
    ASSERT_EQ(tallix_counter_incrby(t.get(), other, a, &zi, 1, 1), TX_OK);
    ASSERT_EQ(tallix_counter_incrby(t.get(), other, a, &zd, 1, 1), TX_OK);
    int64_t v = 0;
    // Looking up by the double finds the cell made by the integer, and the two increments of 1 add
    // up to 2.
    EXPECT_EQ(get(other, a, zd, &v), TX_OK);
    EXPECT_EQ(v, 2);
    tallix_tag_list* cells = nullptr;
    size_t n = 0;
    tallix_get_cells_used_by_metric(t.get(), other, a, &cells, &n);
    // X also exists in this cube, but under b, so a lists the zero cell alone.
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(cells[0].n_tag, 1u);
    EXPECT_EQ(cells[0].tag[0].type, TAG_INTEGER);
    EXPECT_EQ(cells[0].tag[0].value_longlong, 0);
    tallix_tag_list_arr_free(cells, n);
}

TEST_F(Queries, MetricsUsedByCube) {
    int* ids = nullptr;
    size_t n = 0;
    ASSERT_EQ(tallix_get_metrics_used_by_cube(t.get(), cube, &ids, &n), TX_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ids[0], a);
    EXPECT_EQ(ids[1], b);
    std::free(ids);
    tallix_tag s = str_tag("service", "fresh");
    int fresh = tallix_create_cube(t.get(), &s, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    // A non-null marker that is never dereferenced: the call itself has to write null for a cube
    // without metrics.
    ids = reinterpret_cast<int*>(8);
    EXPECT_EQ(tallix_get_metrics_used_by_cube(t.get(), fresh, &ids, &n), TX_OK);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tallix_get_metrics_used_by_cube(t.get(), 99, &ids, &n), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(tallix_get_metrics_used_by_cube(t.get(), cube, nullptr, &n), TX_ERR_INVALID_PARAM);
}

TEST_F(Queries, AfterResetNothingIsFoundButContainersStay) {
    tallix_reset(t.get());
    int64_t v = 0;
    for (int c : {cube, other})
        for (int m : {a, b})
            for (const tallix_tag& tag : {X, Y, Z}) {
                // Both codes are right here. In the first cube a keeps its container but has lost
                // its cells, which gives the tag error; in the other cube a never had a container,
                // which gives the metric error.
                int rc = get(c, m, tag, &v);
                EXPECT_TRUE(rc == TX_ERR_INVALID_TAG || rc == TX_ERR_INVALID_METRIC_ID);
                EXPECT_EQ(v, 0);
            }
    tallix_tag_list* cells = reinterpret_cast<tallix_tag_list*>(8);
    size_t n = 5;
    tallix_get_cells_used_by_cube(t.get(), cube, &cells, &n);
    EXPECT_EQ(cells, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(cells_of_metric(cube, a).empty());
    int* ids = nullptr;
    ASSERT_EQ(tallix_get_metrics_used_by_cube(t.get(), cube, &ids, &n), TX_OK);
    EXPECT_EQ(n, 2u);
    std::free(ids);

    // Cells come back with fresh ids in the order they are recorded again.
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, a, &Z, 1, 1), TX_OK);
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, a, &X, 1, 1), TX_OK);
    EXPECT_EQ(cells_of_cube(cube), (std::vector<std::string>{"code=500", "cell=x"}));
    EXPECT_EQ(get(cube, a, Z, &v), TX_OK);
    EXPECT_EQ(v, 1);
}

TEST_F(Queries, SerializedBlobOnlyForSketchMetrics) {
    char* blob = reinterpret_cast<char*>(8);
    size_t size = 3;
    tallix_tag_list list = {&X, 1};
    // X is a live cell of this counter, so it is the metric's type that leaves no blob to return.
    tallix_get_serialized_blob(t.get(), cube, a, &list, &blob, &size);  // a counter
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
    blob = reinterpret_cast<char*>(8);
    tallix_get_serialized_blob(t.get(), cube, u, &list, &blob, &size);  // no container
    EXPECT_EQ(blob, nullptr);
    blob = reinterpret_cast<char*>(8);
    tallix_get_serialized_blob(t.get(), cube, a, nullptr, &blob, &size);
    EXPECT_EQ(blob, nullptr);
    // Passes if it returns: a null array must be accepted even with a nonzero count.
    tallix_tag_list_arr_free(nullptr, 5);
}
