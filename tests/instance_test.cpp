/*
 * Exercises the life of cubes in an instance: creating them, finding them by their shared tags,
 * destroying, reusing and resetting them, and the answers to bad arguments. Apart from the
 * null-instance test, each test builds its own instance and drives it through the C functions,
 * with a few looking into the structures for limits and table sizes. Cube ids are slot numbers, so
 * the expected values depend on the order of creations and destructions within a test. Adding a
 * creation in the middle of a test therefore shifts the ids expected after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tallix/instance.h"
#include "test_util.h"

using test::dbl_tag;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

// Copies the ids and frees the array, which belongs to the caller. An instance without cubes gives
// null and 0, which makes an empty vector, and free accepts the null.
std::vector<int> cube_ids(const tallix* t) {
    int* ids = nullptr;
    int n = -1;
    tallix_get_cubes(t, &ids, &n);
    std::vector<int> out(ids, ids + n);
    std::free(ids);
    return out;
}

// Hands back the library's result unchanged, a cube id or an error code, so tests can compare
// either. The tag lives only for the call, which is enough because the cube keeps its own copy.
// The default limit of 0 means unbounded in comprehensive mode.
int create(tallix* t, const char* service, sampling_mode mode = SAMPLING_MODE_COMPREHENSIVE, size_t max = 0) {
    tallix_tag tag = str_tag("service", service);
    return tallix_create_cube(t, &tag, 1, mode, max);
}

// Builds the same single tag as create, so equal service names meet the same key.
int find(const tallix* t, const char* service) {
    tallix_tag tag = str_tag("service", service);
    return tallix_find_cube(t, &tag, 1);
}

}  // namespace

TEST(Instance, NewInstanceIsEmpty) {
    instance_ptr t = make_instance();
    EXPECT_EQ(tallix_get_version(t.get()), 0u);
    // The outputs start with values the call must overwrite: a pointer that is not null, never
    // dereferenced, and a count of 5. Starting from null and 0 would let a call that writes
    // nothing pass.
    int* ids = reinterpret_cast<int*>(8);
    int n = 5;
    tallix_get_cubes(t.get(), &ids, &n);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tallix_get_cube_version(t.get(), 0), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(find(t.get(), "api"), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_find_cube(t.get(), nullptr, 0), TX_ERR_INVALID_KEY);
    // The same unused id 0 gets a different error here than from tallix_get_cube_version above.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), 0), TX_ERR_FAILED);
}

TEST(Instance, SharedTagsIdentifyCubes) {
    instance_ptr t = make_instance();
    EXPECT_EQ(create(t.get(), "api"), 0);
    EXPECT_EQ(create(t.get(), "api"), TX_ERR_INVALID_KEY);
    EXPECT_EQ(cube_ids(t.get()), std::vector<int>{0});
    EXPECT_EQ(find(t.get(), "api"), 0);

    // No shared tags, from a zero count or a null array, is one valid key.
    EXPECT_EQ(tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0), 1);
    // With a count of 0 the array is not used, and with a null array the count is not. Both calls
    // therefore meet the key that cube 1 already holds and are refused as duplicates.
    tallix_tag unused = str_tag("x", "y");
    EXPECT_EQ(tallix_create_cube(t.get(), &unused, 0, SAMPLING_MODE_COMPREHENSIVE, 0), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_create_cube(t.get(), nullptr, 3, SAMPLING_MODE_COMPREHENSIVE, 0), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_find_cube(t.get(), nullptr, 2), 1);

    // Order matters; the type does not (integer 0 and double +0.0 have the same bytes).
    tallix_tag ab[2] = {str_tag("a", "1"), str_tag("b", "2")};
    tallix_tag ba[2] = {str_tag("b", "2"), str_tag("a", "1")};
    EXPECT_EQ(tallix_create_cube(t.get(), ab, 2, SAMPLING_MODE_COMPREHENSIVE, 0), 2);
    EXPECT_EQ(tallix_create_cube(t.get(), ba, 2, SAMPLING_MODE_COMPREHENSIVE, 0), 3);
    tallix_tag zero_i = int_tag("z", 0);
    tallix_tag zero_d = dbl_tag("z", 0.0);
    EXPECT_EQ(tallix_create_cube(t.get(), &zero_i, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 4);
    EXPECT_EQ(tallix_find_cube(t.get(), &zero_d, 1), 4);
    // The cube hands back the tags of the call that created it.
    tallix_tag_list* shared = tallix_get_shared_tags(t.get(), 4);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->n_tag, 1u);
    EXPECT_EQ(shared->tag[0].type, TAG_INTEGER);
    // A single list is freed as an array of one.
    tallix_tag_list_arr_free(shared, 1);
}

TEST(Instance, TagsOfEmptyNamesAndValuesMakeAnEmptyKey) {
    // The first call of a fresh instance builds a key of zero bytes.
    instance_ptr t = make_instance();
    tallix_tag blank = str_tag("", "");
    ASSERT_EQ(tallix_create_cube(t.get(), &blank, 1, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    // One blank tag and no tags at all are different keys, so this is a second cube and not a
    // duplicate of cube 0.
    EXPECT_EQ(tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0), 1);
    EXPECT_EQ(tallix_find_cube(t.get(), &blank, 1), 0);
    int c = tallix_register_counter(t.get(), "c");
    // The blank tag names a cell as well, here in the cube without shared tags.
    ASSERT_EQ(tallix_counter_incrby(t.get(), 1, c, &blank, 1, 4), TX_OK);
    tallix_tag_list list = {&blank, 1};
    int64_t v = 0;
    EXPECT_EQ(tallix_counter_get(t.get(), 1, c, &list, &v), TX_OK);
    EXPECT_EQ(v, 4);
}

TEST(Instance, CreateCubeRefusesBadArguments) {
    instance_ptr t = make_instance();
    tallix_tag good = str_tag("service", "api");
    // Each bad tag is a copy of the good one with one member spoiled, so a refusal can only come
    // from that member.
    tallix_tag null_key = good;
    null_key.key = nullptr;
    tallix_tag null_str = good;
    null_str.value_str = nullptr;
    tallix_tag bad_type = good;
    bad_type.type = tx_tag_type(7);
    struct Case {
        const char* what;
        const tallix_tag* tags;
        // Held as a plain int so that the table can list modes outside the enum; the cast happens
        // at the call.
        int mode;
        size_t max;
        int rc;
    };
    // A limit has to fit in an int32: 2147483648 is one too many, while the last call of this test
    // gets 2147483647 accepted. A limit of 0 is refused for top-K only.
    const Case cases[] = {
        {"null key", &null_key, SAMPLING_MODE_COMPREHENSIVE, 0, TX_ERR_INVALID_TAG},
        {"null string value", &null_str, SAMPLING_MODE_COMPREHENSIVE, 0, TX_ERR_INVALID_TAG},
        {"unknown tag type", &bad_type, SAMPLING_MODE_COMPREHENSIVE, 0, TX_ERR_INVALID_TAG},
        {"unknown mode", &good, 2, 0, TX_ERR_INVALID_PARAM},
        {"negative mode", &good, -1, 0, TX_ERR_INVALID_PARAM},
        {"top-K of zero cells", &good, SAMPLING_MODE_TOPK, 0, TX_ERR_INVALID_PARAM},
        {"limit beyond int32", &good, SAMPLING_MODE_COMPREHENSIVE, 2147483648u, TX_ERR_INVALID_PARAM},
        {"top-K beyond int32", &good, SAMPLING_MODE_TOPK, size_t(1) << 40, TX_ERR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tallix_create_cube(t.get(), c.tags, 1, sampling_mode(c.mode), c.max), c.rc) << c.what;
        // A refused creation must leave nothing behind. Several rows use the good tag itself, so a
        // key stored before the refusal would be found here.
        EXPECT_EQ(tallix_find_cube(t.get(), &good, 1), TX_ERR_INVALID_KEY) << c.what;
    }
    EXPECT_TRUE(cube_ids(t.get()).empty());
    // A malformed tag gets its own error, distinct from the one for well-formed tags that no cube
    // has.
    for (const tallix_tag* bad : {&null_key, &null_str, &bad_type})
        EXPECT_EQ(tallix_find_cube(t.get(), bad, 1), TX_ERR_INVALID_TAG);
    EXPECT_EQ(tallix_create_cube(t.get(), &good, 1, SAMPLING_MODE_COMPREHENSIVE, 2147483647u), 0);
}

TEST(Instance, ComprehensiveLimitZeroMeansUnbounded) {
    instance_ptr t = make_instance();
    ASSERT_EQ(create(t.get(), "api"), 0);
    // The 0 passed by create is stored as the largest int32, in the cube and in its cell manager
    // alike. The array length below is 4096, so it does not follow the limit.
    EXPECT_EQ(t->cube[0]->max_n_cell, 2147483647u);
    EXPECT_EQ(t->cube[0]->cell_manager->max_cell_num, 2147483647);
    EXPECT_EQ(t->cube[0]->cell_manager->id_tag_array_len, 4096);
}

TEST(Instance, DestroyedSlotsAreReusedAndCounted) {
    instance_ptr t = make_instance();
    ASSERT_EQ(create(t.get(), "a"), 0);
    ASSERT_EQ(create(t.get(), "b"), 1);
    ASSERT_EQ(create(t.get(), "c"), 2);
    // A slot's version counts the destructions in it, so whoever kept an id can tell that the slot
    // has changed hands. Slot 1 goes from 0 to 1 when "b" is destroyed, stays at 1 when "d" moves
    // in, and reaches 2 when "d" is destroyed.
    EXPECT_EQ(tallix_get_cube_version(t.get(), 1), 0);
    EXPECT_EQ(tallix_destroy_cube(t.get(), 1), TX_OK);
    EXPECT_EQ(tallix_get_cube_version(t.get(), 1), 1);
    EXPECT_EQ(cube_ids(t.get()), (std::vector<int>{0, 2}));
    EXPECT_EQ(find(t.get(), "b"), TX_ERR_INVALID_KEY);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), 1), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(tallix_get_shared_tags(t.get(), 1), nullptr);
    // The ids are the slot just emptied, a negative one, the first past the end, and one far
    // beyond. Refusing the emptied slot also keeps its version from being counted twice.
    for (int bad : {1, -1, 3, 1000}) EXPECT_EQ(tallix_destroy_cube(t.get(), bad), TX_ERR_INVALID_CUBE_ID) << bad;
    // Cell counts: out of range is a refusal, an emptied slot a bad cube, a fresh cube none.
    EXPECT_EQ(tallix_get_used_sampling(t.get(), -1), TX_ERR_FAILED);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), 3), TX_ERR_FAILED);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), 2), 0);
    EXPECT_EQ(tallix_get_shared_tags(t.get(), -1), nullptr);
    EXPECT_EQ(tallix_get_shared_tags(t.get(), 3), nullptr);

    EXPECT_EQ(create(t.get(), "d"), 1);
    EXPECT_EQ(tallix_get_cube_version(t.get(), 1), 1);
    EXPECT_EQ(find(t.get(), "d"), 1);
    EXPECT_EQ(create(t.get(), "b"), 3);  // no empty slot left: appended
    EXPECT_EQ(tallix_destroy_cube(t.get(), 1), TX_OK);
    EXPECT_EQ(tallix_get_cube_version(t.get(), 1), 2);
    // The last slot used is 3, so 4 has no version, whereas the emptied slot 1 still reports its
    // own.
    EXPECT_EQ(tallix_get_cube_version(t.get(), 4), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(tallix_get_cube_version(t.get(), -1), TX_ERR_INVALID_CUBE_ID);
}

TEST(Instance, SlotTableGrowsPast128) {
    instance_ptr t = make_instance();
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back(test::numbered("svc", i));
    for (int i = 0; i < 129; ++i) ASSERT_EQ(create(t.get(), names[size_t(i)].c_str()), i);
    // The 129th cube is one more than 128 slots hold, so the table doubles to 256. The creations
    // below reach slot 298 and double it again to 512.
    EXPECT_EQ(t->cube.size(), 256u);
    ASSERT_EQ(tallix_destroy_cube(t.get(), 5), TX_OK);
    // Only success is checked, as ids no longer equal name numbers: name 129 takes the emptied
    // slot 5, and each later name is appended one lower than its number, 130 in slot 129 and 299
    // in slot 298.
    for (int i = 129; i < 300; ++i) ASSERT_GE(create(t.get(), names[size_t(i)].c_str()), 0);
    EXPECT_EQ(t->cube.size(), 512u);
    EXPECT_EQ(find(t.get(), names[129].c_str()), 5);
    EXPECT_EQ(tallix_get_cube_version(t.get(), 5), 1);
    for (int i = 0; i < 300; ++i) {
        // Name 5 was destroyed, and name 129, which sits in its slot, is checked above.
        if (i == 5 || i == 129) continue;
        ASSERT_EQ(find(t.get(), names[size_t(i)].c_str()), i < 129 ? i : i - 1) << i;
    }
    // 300 names were created and one was destroyed.
    EXPECT_EQ(cube_ids(t.get()).size(), 299u);
}

TEST(Instance, SharedTagsAreHandedOutAsCopies) {
    instance_ptr t = make_instance();
    std::string service = "api";
    tallix_tag tags[3] = {str_tag("service", service.c_str()), int_tag("port", -443), dbl_tag("ratio", 0.25)};
    ASSERT_EQ(tallix_create_cube(t.get(), tags, 3, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    service[0] = 'X';  // the cube kept its own copy
    tallix_tag_list* list = tallix_get_shared_tags(t.get(), 0);
    ASSERT_NE(list, nullptr);
    // The cube goes before the list is read, so the list must own its keys and strings.
    ASSERT_EQ(tallix_destroy_cube(t.get(), 0), TX_OK);
    ASSERT_EQ(list->n_tag, 3u);
    EXPECT_STREQ(list->tag[0].key, "service");
    EXPECT_EQ(list->tag[0].type, TAG_CSTRING);
    EXPECT_STREQ(list->tag[0].value_str, "api");
    EXPECT_EQ(list->tag[1].type, TAG_INTEGER);
    EXPECT_EQ(list->tag[1].value_longlong, -443);
    EXPECT_EQ(list->tag[2].type, TAG_DOUBLE);
    EXPECT_EQ(list->tag[2].value_double, 0.25);
    tallix_tag_list_arr_free(list, 1);

    ASSERT_EQ(tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    list = tallix_get_shared_tags(t.get(), 0);
    // A cube without shared tags still gives a list, with a null array and a count of 0. A null
    // list is the answer for a slot that holds no cube.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->tag, nullptr);
    EXPECT_EQ(list->n_tag, 0u);
    tallix_tag_list_arr_free(list, 1);
}

TEST(Instance, ResetClearsCellsKeepsLayout) {
    instance_ptr t = make_instance();
    ASSERT_EQ(create(t.get(), "a"), 0);
    ASSERT_EQ(create(t.get(), "b"), 1);
    // Leaves an empty slot for the resets to pass over, with a version of 1 that they must keep.
    ASSERT_EQ(tallix_destroy_cube(t.get(), 0), TX_OK);
    int c = tallix_register_counter(t.get(), "hits");
    tallix_tag cell = int_tag("code", 200);
    ASSERT_EQ(tallix_counter_incrby(t.get(), 1, c, &cell, 1, 1), TX_OK);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), 1), 1);
    // The instance's version counts resets, while the versions of its slots stay put. Nothing is
    // recorded between the rounds, so the second one resets an instance that has no cells.
    for (uint64_t round = 1; round <= 2; ++round) {
        tallix_reset(t.get());
        EXPECT_EQ(tallix_get_version(t.get()), round);
        EXPECT_EQ(tallix_get_used_sampling(t.get(), 1), 0);
        EXPECT_EQ(tallix_get_cube_version(t.get(), 0), 1);
        EXPECT_EQ(tallix_get_cube_version(t.get(), 1), 0);
        EXPECT_EQ(find(t.get(), "b"), 1);
        EXPECT_EQ(cube_ids(t.get()), std::vector<int>{1});
        EXPECT_STREQ(tallix_get_metric_name(t.get(), c), "hits");
    }
}

TEST(Instance, NullInstanceIsHarmlessEverywhere) {
    tallix_tag tag = str_tag("k", "v");
    tallix_tag_list list = {&tag, 1};
    tallix_free(nullptr);
    tallix_reset(nullptr);
    EXPECT_EQ(tallix_get_version(nullptr), 0u);
    struct Case {
        const char* what;
        long long rc;
    };
    const Case cases[] = {
        {"create_cube", tallix_create_cube(nullptr, &tag, 1, SAMPLING_MODE_COMPREHENSIVE, 0)},
        {"destroy_cube", tallix_destroy_cube(nullptr, 0)},
        {"get_cube_version", tallix_get_cube_version(nullptr, 0)},
        {"find_cube", tallix_find_cube(nullptr, &tag, 1)},
        {"get_used_sampling", tallix_get_used_sampling(nullptr, 0)},
        {"register_counter", tallix_register_counter(nullptr, "c")},
        {"set_primary_metric", tallix_cube_set_primary_metric(nullptr, 0, 0)},
        {"counter_incrby", tallix_counter_incrby(nullptr, 0, 0, &tag, 1, 1)},
        {"counter_set", tallix_counter_set(nullptr, 0, 0, &tag, 1, 1)},
        {"cube_add", tallix_cube_add(nullptr, 0, &tag, 1, 1)},
        {"append_cube", tallix_append_cube_to_instance(nullptr, tallix_cube_new(&tag, 1, SAMPLING_MODE_COMPREHENSIVE, 0))},
        {"metric_type", tallix_get_metric_type(nullptr, 0)},
    };
    // The calls already ran while the table was being filled; this loop only compares their
    // results.
    for (const Case& c : cases) EXPECT_EQ(c.rc, TX_ERR_NULL_HANDLE) << c.what;

    int64_t v = 9;
    EXPECT_EQ(tallix_counter_get(nullptr, 0, 0, &list, &v), TX_ERR_NULL_HANDLE);
    // The output is written even when the call is refused: the 9 becomes 0.
    EXPECT_EQ(v, 0);
    int* ids = reinterpret_cast<int*>(8);
    size_t n = 3;
    EXPECT_EQ(tallix_get_metrics_used_by_cube(nullptr, 0, &ids, &n), TX_ERR_NULL_HANDLE);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(n, 0u);
    // The call before has cleared both outputs, so they are set again; otherwise this call could
    // write nothing and still pass.
    ids = reinterpret_cast<int*>(8);
    n = 3;
    tallix_get_metrics(nullptr, &ids, &n);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(n, 0u);
    int n_cube = 3;
    ids = reinterpret_cast<int*>(8);
    tallix_get_cubes(nullptr, &ids, &n_cube);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(n_cube, 0);
    tallix_tag_list* cells = reinterpret_cast<tallix_tag_list*>(8);
    n = 3;
    tallix_get_cells_used_by_cube(nullptr, 0, &cells, &n);
    EXPECT_EQ(cells, nullptr);
    EXPECT_EQ(n, 0u);
    cells = reinterpret_cast<tallix_tag_list*>(8);
    n = 3;
    tallix_get_cells_used_by_metric(nullptr, 0, 0, &cells, &n);
    EXPECT_EQ(cells, nullptr);
    EXPECT_EQ(n, 0u);
    char* blob = reinterpret_cast<char*>(8);
    tallix_get_serialized_blob(nullptr, 0, 0, &list, &blob, &n);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(tallix_get_shared_tags(nullptr, 0), nullptr);
    EXPECT_EQ(tallix_get_metric_name(nullptr, 0), nullptr);
    // These calls give no result to compare, so returning at all is the check. The last one has a
    // count of 5 with a null array, and must not follow the count.
    tallix_cube_free(nullptr, 0);
    tallix_free_tag_array(nullptr, 0);
    tallix_tag_list_arr_free(nullptr, 5);
}

TEST(LowerLevelCubes, BuildPlaceAndFree) {
    instance_ptr t = make_instance();
    tallix_tag tag = str_tag("service", "api");
    // This builds a cube without its cell manager, which tallix_cube_new supplies. Appending takes
    // the cube over even when it refuses it, so the test must neither free nor touch it
    // afterwards.
    tx_cube* bare = tallix_cube_info_init(&tag, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->cell_manager, nullptr);
    EXPECT_EQ(bare->max_n_cell, 10u);
    EXPECT_EQ(bare->metrics.size(), 64u);
    EXPECT_EQ(tallix_append_cube_to_instance(t.get(), bare), TX_ERR_INVALID_PARAM);  // no cell map: freed
    EXPECT_EQ(tallix_append_cube_to_instance(t.get(), nullptr), TX_ERR_INVALID_PARAM);

    EXPECT_EQ(tallix_append_cube_to_instance(t.get(), tallix_cube_new(&tag, 1, SAMPLING_MODE_COMPREHENSIVE, 1)), 0);
    EXPECT_EQ(find(t.get(), "api"), 0);
    tallix_tag a = int_tag("a", 1), b = int_tag("a", 2);
    // Adding a cell that is already there succeeds and takes no further room. The limit of 1 is
    // therefore met only by the second tag value.
    EXPECT_EQ(tallix_cube_add(t.get(), 0, &a, 1, 0), 0);
    EXPECT_EQ(tallix_cube_add(t.get(), 0, &a, 1, 0), 0);
    EXPECT_EQ(tallix_cube_add(t.get(), 0, &b, 1, 0), TX_ERR_FAILED);  // limit 1
    EXPECT_EQ(tallix_cube_add(t.get(), 1, &b, 1, 0), TX_ERR_INVALID_CUBE_ID);
    // Here a null array with a count of 1 is an invalid tag, while tallix_create_cube takes a null
    // array with any count as no tags.
    EXPECT_EQ(tallix_cube_add(t.get(), 0, nullptr, 1, 0), TX_ERR_INVALID_TAG);

    tallix_cube_free(t.get(), 0);  // frees without counting a destruction
    // The freed slot has no version to report, unlike a slot emptied by tallix_destroy_cube.
    EXPECT_EQ(tallix_get_cube_version(t.get(), 0), TX_ERR_INVALID_CUBE_ID);
    EXPECT_EQ(find(t.get(), "api"), TX_ERR_INVALID_KEY);
    // Freeing the now empty slot, or one out of range, must do nothing.
    tallix_cube_free(t.get(), 0);
    tallix_cube_free(t.get(), 99);
    // The builders have no error code to return, so an unknown mode, a top-K limit of 0 and a null
    // key all come back as null.
    EXPECT_EQ(tallix_cube_info_init(&tag, 1, sampling_mode(5), 0), nullptr);
    EXPECT_EQ(tallix_cube_new(&tag, 1, SAMPLING_MODE_TOPK, 0), nullptr);
    tallix_tag bad = tag;
    bad.key = nullptr;
    EXPECT_EQ(tallix_cube_new(&bad, 1, SAMPLING_MODE_COMPREHENSIVE, 0), nullptr);
}
