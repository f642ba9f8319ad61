/*
 * Checks the writing side of an instance: how metrics get their ids and names, which recording
 * calls are refused and in what order, and what a refused call leaves behind. Tests register
 * metrics, record through the C calls, and then read the result back through small helpers or look
 * into the instance's own structures. Ids are handed out from 0 in order of registration, and
 * several tables use them as plain numbers, so moving a registration changes what these rows mean.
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

// An instance with one comprehensive cube (id 0) of the given limit.
struct Recording : ::testing::Test {
    instance_ptr t = make_instance();
    int cube = -1;
    void SetUp() override { cube = make_cube("api", 0); }
    // Returns the id of the new cube or a negative error. The fixture's own cube is made first and
    // has id 0, so the next one a test makes gets id 1.
    int make_cube(const char* service, size_t limit, sampling_mode mode = SAMPLING_MODE_COMPREHENSIVE) {
        tallix_tag tag = str_tag("service", service);
        return tallix_create_cube(t.get(), &tag, 1, mode, limit);
    }
    // Appends a metric through the internal calls, with fixed parameters for each type: 12 for an
    // HLL, and 1, 1000 and 3 for a histogram. Other types would be appended without parameters.
    int register_other(const char* name, metric_type type) {
        std::unique_ptr<tx::metric_parameter> para;
        if (type == METRIC_TYPE_HLL) para = tx::construct_parameters(type, 12);
        if (type == METRIC_TYPE_HISTOGRAM) para = tx::construct_parameters(type, 1, 1000, 3);
        return tx::append_metric_to_instance(*t, tx::metric_new(name, type, std::move(para)));
    }
    int64_t get(int cube_id, int metric, tallix_tag tag, int* rc = nullptr) {
        tallix_tag_list list = {&tag, 1};
        // A marker no test records, so an output that was not written stands out. The return code
        // is passed on only if the caller asks for it.
        int64_t v = -12345;
        int r = tallix_counter_get(t.get(), cube_id, metric, &list, &v);
        if (rc != nullptr) *rc = r;
        return v;
    }
    std::vector<int> used_by_cube(int cube_id) {
        int* ids = nullptr;
        size_t n = 0;
        EXPECT_EQ(tallix_get_metrics_used_by_cube(t.get(), cube_id, &ids, &n), TX_OK);
        // Copied before the array is freed. With no metrics the range is empty, which is valid
        // even for a null pointer.
        std::vector<int> out(ids, ids + n);
        std::free(ids);
        return out;
    }
};

}  // namespace

TEST_F(Recording, RegistrationHandsOutIdsInOrderAndKeepsNamesUnique) {
    EXPECT_EQ(tallix_register_counter(t.get(), "a"), 0);
    EXPECT_EQ(register_other("u", METRIC_TYPE_HLL), 1);
    EXPECT_EQ(tallix_register_counter(t.get(), "b"), 2);
    // A refused name uses up no id, so "A" still gets 3 after two refusals.
    EXPECT_EQ(tallix_register_counter(t.get(), "a"), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_register_counter(t.get(), "u"), TX_ERR_INVALID_KEY);  // across types
    EXPECT_EQ(tallix_register_counter(t.get(), "A"), 3);                   // case-sensitive
    EXPECT_EQ(tallix_register_counter(t.get(), nullptr), TX_ERR_INVALID_PARAM);
    // The empty string is a usable name, unlike null.
    EXPECT_EQ(tallix_register_counter(t.get(), ""), 4);
    EXPECT_EQ(tallix_get_metric_type(t.get(), 1), METRIC_TYPE_HLL);
    EXPECT_EQ(tallix_get_metric_type(t.get(), 0), METRIC_TYPE_COUNTER);
    EXPECT_STREQ(tallix_get_metric_name(t.get(), 2), "b");
    // Ids 0 to 4 are taken at this point, so 5 is the first one without a metric.
    EXPECT_EQ(tallix_get_metric_name(t.get(), 5), nullptr);
    EXPECT_EQ(tallix_get_metric_type(t.get(), 5), -1);
    EXPECT_EQ(tallix_get_metric_type(t.get(), -1), -1);

    // Past the 64 initial masters every id, name and type stays.
    for (int i = 5; i < 200; ++i) ASSERT_EQ(tallix_register_counter(t.get(), (test::numbered("m", i)).c_str()), i);
    EXPECT_STREQ(tallix_get_metric_name(t.get(), 1), "u");
    EXPECT_STREQ(tallix_get_metric_name(t.get(), 199), "m199");
    EXPECT_EQ(tx::name_id_map_copy(t->metric_name_id_map).at("m150"), 150);
    int* ids = nullptr;
    size_t n = 0;
    tallix_get_metrics(t.get(), &ids, &n);
    // 5 metrics from above and 195 from the loop.
    ASSERT_EQ(n, 200u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], int(i));
    std::free(ids);
}

TEST_F(Recording, NamesOfCounterDeltaFieldsAreRefused) {
    // With delta output every counter c is also written as "c_delta": no
    // metric may take that name, and no counter may have its delta field
    // named like a metric. Each step in order: the id, or the refusal.
    const std::string long_name(100, 'n');
    struct step {
        metric_type type;
        std::string name;
        int want;
    };
    // The rows build on each other, so their order must stay. "C" is refused because "C_delta" was
    // accepted two rows after "c", while "h" is fine as an HLL next to "h_delta" because an HLL
    // has no delta field. For the same reason the long name is refused as a counter and accepted
    // as a histogram. Refused rows take no id: ten are accepted, with ids 0 to 9.
    const step steps[] = {
        {METRIC_TYPE_COUNTER, "c", 0},
        {METRIC_TYPE_COUNTER, "c_delta", TX_ERR_INVALID_KEY},
        {METRIC_TYPE_HLL, "c_delta", TX_ERR_INVALID_KEY},
        {METRIC_TYPE_HISTOGRAM, "c_delta", TX_ERR_INVALID_KEY},
        {METRIC_TYPE_COUNTER, "c_Delta", 1},
        {METRIC_TYPE_COUNTER, "C_delta", 2},
        // Only counters have delta fields.
        {METRIC_TYPE_HLL, "u", 3},
        {METRIC_TYPE_COUNTER, "u_delta", 4},
        {METRIC_TYPE_HISTOGRAM, "h_delta", 5},
        {METRIC_TYPE_HLL, "h", 6},
        // A counter whose delta field is taken, whatever the metric's type.
        {METRIC_TYPE_COUNTER, "h", TX_ERR_INVALID_KEY},  // taken itself
        {METRIC_TYPE_COUNTER, "C", TX_ERR_INVALID_KEY},  // "C_delta", a counter
        {METRIC_TYPE_COUNTER, "u_delta_delta", TX_ERR_INVALID_KEY},  // the counter "u_delta"'s
        {METRIC_TYPE_HLL, long_name + "_delta", 7},
        {METRIC_TYPE_COUNTER, long_name, TX_ERR_INVALID_KEY},
        {METRIC_TYPE_HISTOGRAM, long_name, 8},
        // The empty name is a counter's name too.
        {METRIC_TYPE_COUNTER, "", 9},
        {METRIC_TYPE_HLL, "_delta", TX_ERR_INVALID_KEY},
        {METRIC_TYPE_COUNTER, "_delta", TX_ERR_INVALID_KEY},
    };
    for (const step& s : steps) {
        int got = 0;
        // These are the public registration calls rather than register_other(), since their return
        // codes are what the table checks.
        if (s.type == METRIC_TYPE_COUNTER) got = tallix_register_counter(t.get(), s.name.c_str());
        if (s.type == METRIC_TYPE_HLL) got = tallix_register_hll(t.get(), s.name.c_str(), 10);
        if (s.type == METRIC_TYPE_HISTOGRAM) got = tallix_register_hist(t.get(), s.name.c_str(), 1, 1000, 3);
        EXPECT_EQ(got, s.want) << s.type << " " << s.name;
    }
    // The list of metrics and the name map must agree: a refused name may not remain in either.
    EXPECT_EQ(t->n_metric_master, 10u);
    EXPECT_EQ(t->metric_name_id_map.size(), 10u);
    // The name is checked before the parameters.
    EXPECT_EQ(tallix_register_hll(t.get(), "c_delta", 3), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_register_hist(t.get(), "c_delta", 0, 0, 0), TX_ERR_INVALID_KEY);
}

TEST_F(Recording, ValidationOrderOfRecordingCalls) {
    int c = tallix_register_counter(t.get(), "c");
    int u = register_other("u", METRIC_TYPE_HLL);
    // This cube gets id 1 and is destroyed at once, which gives the "destroyed cube" row an id
    // that was valid before.
    ASSERT_EQ(tallix_destroy_cube(t.get(), make_cube("gone", 0)), TX_OK);
    tallix_tag good = int_tag("k", 1);
    tallix_tag bad = good;
    bad.key = nullptr;
    struct Case {
        const char* what;
        int cube, metric;
        const tallix_tag* tags;
        size_t n;
        int rc;
    };
    // The rows with two faults fix the order of the checks: the cube comes first, then the metric,
    // then the tags. The metrics have ids 0 and 1, so 2 is the first unregistered one.
    const Case cases[] = {
        {"bad cube wins over bad metric", 7, 99, &good, 1, TX_ERR_INVALID_CUBE_ID},
        {"destroyed cube", 1, c, &good, 1, TX_ERR_INVALID_CUBE_ID},
        {"negative cube", -1, c, &good, 1, TX_ERR_INVALID_CUBE_ID},
        {"unregistered metric", cube, 2, &good, 1, TX_ERR_INVALID_METRIC_ID},
        {"negative metric", cube, -1, &good, 1, TX_ERR_INVALID_METRIC_ID},
        {"metric of another type", cube, u, &good, 1, TX_ERR_INVALID_METRIC_ID},
        {"bad metric wins over bad tags", cube, u, &bad, 1, TX_ERR_INVALID_METRIC_ID},
        {"tag with null key", cube, c, &bad, 1, TX_ERR_INVALID_TAG},
        {"null tags with a count", cube, c, nullptr, 2, TX_ERR_INVALID_TAG},
    };
    for (const Case& x : cases) {
        // Incrementing and setting must refuse each row with the same code.
        EXPECT_EQ(tallix_counter_incrby(t.get(), x.cube, x.metric, x.tags, x.n, 1), x.rc) << x.what;
        EXPECT_EQ(tallix_counter_set(t.get(), x.cube, x.metric, x.tags, x.n, 1), x.rc) << x.what;
    }
    // Nothing was created by any of them.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 0);
    EXPECT_TRUE(used_by_cube(cube).empty());
    // A bad tag behind the tags of an existing cell changes nothing either.
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, c, &good, 1, 3), TX_OK);
    // The first tag alone names the existing cell, so a call that merely skipped the bad tag would
    // raise its value from 3 to 4.
    tallix_tag good_then_bad[2] = {good, bad};
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, good_then_bad, 2, 1), TX_ERR_INVALID_TAG);
    EXPECT_EQ(get(cube, c, good), 3);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 1);
    // The empty tag list is a cell of its own.
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, nullptr, 0, 2), TX_OK);
    tallix_tag_list empty = {nullptr, 0};
    int64_t v = 0;
    EXPECT_EQ(tallix_counter_get(t.get(), cube, c, &empty, &v), TX_OK);
    // Just the 2 recorded without tags: the 3 under the other cell is kept apart.
    EXPECT_EQ(v, 2);
}

TEST_F(Recording, IncrementAndSet) {
    int c = tallix_register_counter(t.get(), "c");
    tallix_tag x = str_tag("path", "/x");
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, &x, 1, 5), TX_OK);
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, &x, 1, 5), TX_OK);
    EXPECT_EQ(get(cube, c, x), 10);
    // Setting replaces the 10 instead of adding to it, and the following increment starts from -3
    // and gives -7.
    EXPECT_EQ(tallix_counter_set(t.get(), cube, c, &x, 1, -3), TX_OK);
    EXPECT_EQ(get(cube, c, x), -3);
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, &x, 1, -4), TX_OK);
    EXPECT_EQ(get(cube, c, x), -7);
    tallix_tag y = str_tag("path", "/y");
    // Setting a value also creates the cell if it does not exist yet.
    EXPECT_EQ(tallix_counter_set(t.get(), cube, c, &y, 1, 42), TX_OK);
    EXPECT_EQ(get(cube, c, y), 42);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 2);
}

TEST_F(Recording, FullCubeRefusesNewCellsOnly) {
    // The limit of 2 is reached by the first two keys, so the third key is the one refused below.
    int small = make_cube("small", 2);
    int c = tallix_register_counter(t.get(), "c");
    int d = tallix_register_counter(t.get(), "d");
    tallix_tag k[3] = {int_tag("k", 1), int_tag("k", 2), int_tag("k", 3)};
    EXPECT_EQ(tallix_counter_incrby(t.get(), small, c, &k[0], 1, 1), TX_OK);
    EXPECT_EQ(tallix_counter_incrby(t.get(), small, c, &k[1], 1, 1), TX_OK);
    EXPECT_EQ(tallix_counter_incrby(t.get(), small, c, &k[2], 1, 1), TX_ERR_FAILED);
    EXPECT_EQ(tallix_counter_incrby(t.get(), small, c, &k[0], 1, 1), TX_OK);
    // 1 + 1: the refused key in between left the existing cells as they were.
    EXPECT_EQ(get(small, c, k[0]), 2);
    // A refused increment creates no container; a refused set leaves one behind.
    EXPECT_EQ(tallix_counter_incrby(t.get(), small, d, &k[2], 1, 1), TX_ERR_FAILED);
    EXPECT_EQ(used_by_cube(small), std::vector<int>{c});
    EXPECT_EQ(tallix_counter_set(t.get(), small, d, &k[2], 1, 1), TX_ERR_FAILED);
    EXPECT_EQ(used_by_cube(small), (std::vector<int>{c, d}));
    int rc = 0;
    get(small, d, k[2], &rc);
    // The refused set left a container for d but no cell, so the tag is reported as unknown and
    // not the metric.
    EXPECT_EQ(rc, TX_ERR_INVALID_TAG);
    // A cell made by another metric takes a value of this one without counting against the limit.
    EXPECT_EQ(tallix_counter_set(t.get(), small, d, &k[1], 1, 8), TX_OK);
    EXPECT_EQ(get(small, d, k[1]), 8);
    // Still 2, because the limit counts the cells of the cube and not the values held for each
    // metric.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), small), 2);
}

TEST_F(Recording, ContainersAreCreatedLazilyPerCube) {
    std::vector<int> ids;
    for (int i = 0; i < 151; ++i) ids.push_back(tallix_register_counter(t.get(), (test::numbered("m", i)).c_str()));
    tallix_tag k = int_tag("k", 1);
    // Records under the highest id first, so the cube has to make room for 151 metrics at once.
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, 150, &k, 1, 1), TX_OK);
    const tx_cube& c = *t->cube[size_t(cube)];
    // The array has grown to 256 slots, the power of two above 151. The used length is the highest
    // recorded id plus one, 150 + 1.
    EXPECT_EQ(c.metrics.size(), 256u);
    EXPECT_EQ(c.valid_metric_arr_len, 151u);
    // Making room creates no containers: slots of metrics without recordings stay null, so code
    // walking this array must expect null.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(c.metrics[size_t(i)], nullptr);
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, 3, &k, 1, 1), TX_OK);
    // Listed by id and not by creation: 3 was recorded after 150 but comes first.
    EXPECT_EQ(used_by_cube(cube), (std::vector<int>{3, 150}));
    EXPECT_STREQ(tx::metric_get_name(*c.metrics[150]), "m150");
}

TEST_F(Recording, PrimaryMetricRules) {
    int c = tallix_register_counter(t.get(), "c");
    int u = register_other("u", METRIC_TYPE_HLL);
    int h = register_other("h", METRIC_TYPE_HISTOGRAM);
    int topk = make_cube("top", 4, SAMPLING_MODE_TOPK);
    ASSERT_GE(topk, 0);
    // A primary metric can be set for a top-K cube alone, and it must be a counter, as the next
    // two refusals show.
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), cube, c), TX_ERR_INVALID_PARAM);  // comprehensive
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), topk, h), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), topk, u), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), topk, 9), TX_ERR_INVALID_METRIC_ID);
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), topk, -1), TX_ERR_INVALID_METRIC_ID);
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), 9, c), TX_ERR_INVALID_CUBE_ID);
    // The refused calls left the id at 0. The HLL and the histogram have ids 1 and 2, so accepting
    // either would show here.
    EXPECT_EQ(t->cube[size_t(topk)]->primary_metric_id, 0);
    EXPECT_EQ(tallix_cube_set_primary_metric(t.get(), topk, c), TX_OK);

    // The primary counter of a top-K cube never goes down.
    tallix_tag k = int_tag("k", 1);
    EXPECT_EQ(tallix_counter_incrby(t.get(), topk, c, &k, 1, -1), TX_ERR_INVALID_PARAM);
    // Bad tags are reported before a refused increment.
    tallix_tag bad[2] = {k, int_tag(nullptr, 2)};
    EXPECT_EQ(tallix_counter_incrby(t.get(), topk, c, bad, 2, -1), TX_ERR_INVALID_TAG);
    // Neither refused increment made a container, in contrast to the refused set that follows.
    EXPECT_TRUE(used_by_cube(topk).empty());
    EXPECT_EQ(tallix_counter_set(t.get(), topk, c, &k, 1, -1), TX_ERR_INVALID_PARAM);
    EXPECT_EQ(used_by_cube(topk), std::vector<int>{c});  // set makes the container first
    // Negative values are fine in a comprehensive cube, primary id or not.
    EXPECT_EQ(tallix_counter_incrby(t.get(), cube, c, &k, 1, -1), TX_OK);
}

TEST_F(Recording, TagsLongerThan1024BytesKeepTheirLayout) {
    int c = tallix_register_counter(t.get(), "c");
    const std::string name(1500, 'n');
    const std::string value(3000, 'v');
    // Both tags share one name, so the key must keep them apart by position and value.
    tallix_tag big[2] = {str_tag(name.c_str(), value.c_str()), int_tag(name.c_str(), 7)};
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, c, big, 2, 3), TX_OK);
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, c, big, 2, 3), TX_OK);
    // The second recording has to find the cell of the first, which requires the long key to come
    // out the same both times.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 1);
    const tx::key_ref key = tx::cell_manager_get_tag_by_cell_id(*t->cube[size_t(cube)]->cell_manager, 0);
    // The parts follow each other without separators: name at 0, text value at 1500, name again at
    // 4500 and the 8 bytes of the integer at 6000, 6008 bytes in all.
    ASSERT_EQ(key.len(), 1500u + 3000u + 1500u + 8u);
    std::string bytes(reinterpret_cast<const char*>(key.bytes()), key.len());
    EXPECT_EQ(bytes.substr(0, 4500), name + value);
    EXPECT_EQ(bytes.substr(4500, 1500), name);
    // The integer 7 with its lowest byte first. The explicit length of 8 is needed because the
    // string would otherwise end at the first zero byte.
    EXPECT_EQ(bytes.substr(6000), std::string("\x07\0\0\0\0\0\0\0", 8));
    tallix_tag_list list = {big, 2};
    int64_t v = 0;
    EXPECT_EQ(tallix_counter_get(t.get(), cube, c, &list, &v), TX_OK);
    // 3 + 3, read back through the same two long tags.
    EXPECT_EQ(v, 6);
}
