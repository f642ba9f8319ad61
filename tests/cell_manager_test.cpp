/*
 * Exercises the cell manager, which hands out dense ids for tag keys, and the cube manager, which
 * maps tag keys to ids given by the caller. Keys reach both as views made by the keys helper,
 * while key_text turns a stored key back into comparable text. The cell tests follow a key from
 * first add through lookup, refusal at the limit, reset, growth of the id table and copying. A
 * reset ends a period: ids start again at 0, and a key not added again loses its map entry at the
 * reset after that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags/cell_manager.h"
#include "test_util.h"

using namespace tx;
using test::int_tag;
using test::str_tag;

namespace {

// Owns the keys of a test so that views stay valid.
struct keys {
    // Grows on every call, lookups included, and frees the keys with the struct, so a view must be
    // used within its lifetime.
    std::vector<stored_key> held;
    tag_key_view operator()(const std::string& name) {
        // One tag with key k and the name as value: name b gives key bytes that read kb.
        tallix_tag t = str_tag("k", name.c_str());
        compound_key_buffer buf;
        held.push_back(stored_key::make(buf.build(&t, 1)));
        return held.back().view();
    }
};

std::string key_text(key_ref k) { return std::string(reinterpret_cast<const char*>(k.bytes()), k.len()); }

}  // namespace

TEST(CellManager, DenseIdsAndReverseTable) {
    keys key;
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 100);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("a")), 0);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("b")), 1);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("c")), 2);
    // A known key gives its old id back and uses up no new one, so the count below stays 3.
    EXPECT_EQ(cell_manager_add_cell(*cm, key("b")), 1);
    EXPECT_EQ(cm->current_cell_num, 3);
    EXPECT_EQ(cell_manager_get_cardinality(*cm), 3);
    EXPECT_EQ(cell_manager_find(*cm, key("c")), 2);
    EXPECT_EQ(cell_manager_find(*cm, key("zz")), -1);
    EXPECT_EQ(key_text(cell_manager_get_tag_by_cell_id(*cm, 1)), "kb");
    // Ids 0 to 2 are in use; the first free id, a negative one and one far past the table all give
    // an empty reference.
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*cm, 3));
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*cm, -1));
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*cm, 1 << 30));
    int32_t len = 0;
    const key_ref* slots = cell_manager_dump(*cm, &len);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(key_text(slots[0]), "ka");
    EXPECT_EQ(key_text(slots[2]), "kc");
}

TEST(CellManager, KeysAreCopiedNotTakenOver) {
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 10);
    {
        keys key;
        ASSERT_EQ(cell_manager_add_cell(*cm, key("gone")), 0);
    }  // the caller's key is released here
    EXPECT_EQ(key_text(cell_manager_get_tag_by_cell_id(*cm, 0)), "kgone");
    tallix_tag* tags = nullptr;
    size_t n = 0;
    ASSERT_TRUE(cell_manager_get_tag_by_cell_id(*cm, 0).to_tallix_tags(&tags, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(tags[0].value_str, "gone");
    tallixtag_list_free(tags, n);
}

TEST(CellManager, LimitRefusesOnlyNewKeys) {
    struct Case {
        int32_t limit;
        int accepted;
    };
    for (Case c : {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{2, 2}}) {
        SCOPED_TRACE(c.limit);
        keys key;
        auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, c.limit);
        for (int i = 0; i < 4; ++i) {
            int id = cell_manager_add_cell(*cm, key(test::numbered("k", i)));
            // With limit 2, keys 0 and 1 get ids 0 and 1, while 2 and 3 get -1; zero and negative
            // limits accept nothing.
            EXPECT_EQ(id, i < c.accepted ? i : -1);
        }
        for (int i = 0; i < c.accepted; ++i) EXPECT_EQ(cell_manager_add_cell(*cm, key(test::numbered("k", i))), i);
        EXPECT_EQ(cell_manager_get_cardinality(*cm), c.accepted);
        // A refused key must leave no trace in the map either.
        EXPECT_EQ(cm->comprehensive_tag_id_map.size(), size_t(c.accepted));
    }
}

TEST(CellManager, ResetForgetsCellsAndRenumbersInAddOrder) {
    keys key;
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 2);
    cell_manager_add_cell(*cm, key("A"));
    cell_manager_add_cell(*cm, key("B"));
    const uint8_t* block_b = cell_manager_get_tag_by_cell_id(*cm, 1).block();

    cell_manager_reset(*cm);
    EXPECT_EQ(cell_manager_find(*cm, key("A")), -1);
    EXPECT_EQ(cell_manager_find(*cm, key("B")), -1);
    EXPECT_EQ(cell_manager_get_cardinality(*cm), 0);
    // Starts negative, so the 0 expected below must have been written by the dump.
    int32_t len = -5;
    cell_manager_dump(*cm, &len);
    EXPECT_EQ(len, 0);
    for (int32_t i = 0; i < cm->id_tag_array_len; ++i) ASSERT_FALSE(cm->id_tag_array[i]);

    // The limit counts cells since the reset; a revived entry keeps its key object.
    EXPECT_EQ(cell_manager_add_cell(*cm, key("B")), 0);
    EXPECT_EQ(cell_manager_get_tag_by_cell_id(*cm, 0).block(), block_b);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("C")), 1);
    // B and C fill the limit of 2; A still has a map entry from before the reset, but counts as
    // new and is refused.
    EXPECT_EQ(cell_manager_add_cell(*cm, key("A")), -1);
    EXPECT_EQ(cell_manager_find(*cm, key("A")), -1);

    // A (dying, not added again) goes at the next reset; B and C wait one more period.
    EXPECT_EQ(cm->comprehensive_tag_id_map.size(), 3u);
    cell_manager_reset(*cm);
    EXPECT_EQ(cm->comprehensive_tag_id_map.size(), 2u);
    EXPECT_FALSE(cm->comprehensive_tag_id_map.contains(key("A")));
    EXPECT_EQ(cell_manager_add_cell(*cm, key("A")), 0);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("C")), 1);
    // The first reset drops B, unused since the last one, and the second drops A and C.
    cell_manager_reset(*cm);
    cell_manager_reset(*cm);
    EXPECT_TRUE(cm->comprehensive_tag_id_map.empty());
}

TEST(CellManager, TableStartsSmallAndDoubles) {
    struct Case {
        int32_t limit;
        int32_t slots;
    };
    // The first table has the smaller of the limit and 4096 slots, so a huge limit does not size
    // it.
    for (Case c : {Case{1, 1}, Case{10, 10}, Case{5000, 4096}, Case{2147483647, 4096}}) {
        auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, c.limit);
        EXPECT_EQ(cm->id_tag_array_len, c.slots) << c.limit;
    }
    keys key;
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 5000);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(cell_manager_add_cell(*cm, key(std::to_string(i))), i);
    EXPECT_EQ(cm->id_tag_array_len, 4096);
    EXPECT_EQ(cell_manager_add_cell(*cm, key("4096")), 4096);
    // The table may outgrow the limit: doubling 4096 gives 8192 slots with a limit of 5000.
    EXPECT_EQ(cm->id_tag_array_len, 8192);
    // Every earlier slot survived the move.
    for (int i = 0; i < 4097; ++i) ASSERT_EQ(key_text(cell_manager_get_tag_by_cell_id(*cm, i)), test::numbered("k", i));
    cell_manager_reset(*cm);
    EXPECT_EQ(cm->id_tag_array_len, 8192);
}

TEST(CellManager, IdBoundCoversTheNextAdd) {
    keys key;
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 2);
    // The bound is one past the highest id the next add can return: 0 when empty, hence 1.
    EXPECT_EQ(cell_manager_id_bound(*cm), 1);
    cell_manager_add_cell(*cm, key("a"));
    EXPECT_EQ(cell_manager_id_bound(*cm), 2);
    cell_manager_add_cell(*cm, key("b"));
    EXPECT_EQ(cell_manager_id_bound(*cm), 2);  // full: only existing ids come back
}

TEST(CellManager, CopyHoldsLiveCellsOnly) {
    keys key;
    auto src = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 10);
    for (const char* k : {"a", "b", "c"}) cell_manager_add_cell(*src, key(k));
    // Leaves a and b dying in the source, while c comes back as cell 0 and d follows as cell 1.
    cell_manager_reset(*src);
    cell_manager_add_cell(*src, key("c"));
    cell_manager_add_cell(*src, key("d"));

    auto copy = cell_manager_copy(*src);
    EXPECT_EQ(copy->comprehensive_tag_id_map.size(), 2u);  // no dying entries
    EXPECT_EQ(cell_manager_find(*copy, key("c")), 0);
    EXPECT_EQ(cell_manager_find(*copy, key("d")), 1);
    EXPECT_EQ(cell_manager_find(*copy, key("a")), -1);
    EXPECT_EQ(cell_manager_get_cardinality(*copy), 2);
    EXPECT_EQ(copy->max_cell_id, 1);
    EXPECT_EQ(copy->next_cell_id, 2);
    // Independent: the copy owns its keys and numbers on from the source.
    EXPECT_NE(cell_manager_get_tag_by_cell_id(*copy, 0).block(), cell_manager_get_tag_by_cell_id(*src, 0).block());
    src.reset();
    EXPECT_EQ(key_text(cell_manager_get_tag_by_cell_id(*copy, 1)), "kd");
    // The source knew a only as a dying entry, so for the copy it is a new key with the next id.
    EXPECT_EQ(cell_manager_add_cell(*copy, key("a")), 2);
    EXPECT_EQ(cell_manager_add_cell(*copy, key("c")), 0);
}

TEST(CellManager, KeysWithEqualHashButOtherBytesStayApart) {
    // Hash equality alone never merges cells: the bytes decide.
    auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, 10);
    const uint8_t a[] = {'x', 'y'};
    const uint8_t b[] = {'x', 'z'};
    tag_key_view va{a, 2, 7, nullptr, 0, nullptr, 0};
    tag_key_view vb{b, 2, 7, nullptr, 0, nullptr, 0};
    EXPECT_EQ(cell_manager_add_cell(*cm, va), 0);
    EXPECT_EQ(cell_manager_add_cell(*cm, vb), 1);
    EXPECT_EQ(cell_manager_find(*cm, va), 0);
}

TEST(CubeManager, AddFindDelete) {
    keys key;
    cube_manager m;
    EXPECT_EQ(cube_manager_find(m, key("a")), -1);
    cube_manager_add(m, key("a"), 3);
    cube_manager_add(m, key("b"), 7);
    EXPECT_EQ(cube_manager_find(m, key("a")), 3);
    EXPECT_EQ(cube_manager_find(m, key("b")), 7);
    cube_manager_delete(m, key("zz"));  // absent: no effect
    cube_manager_delete(m, key("a"));
    EXPECT_EQ(cube_manager_find(m, key("a")), -1);
    EXPECT_EQ(cube_manager_find(m, key("b")), 7);
    cube_manager copy = cube_manager_copy(m);
    cube_manager_delete(m, key("b"));
    EXPECT_TRUE(m.head.empty());
    EXPECT_EQ(cube_manager_find(copy, key("b")), 7);
}
