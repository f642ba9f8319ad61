// Top-K cell maps: id bookkeeping over the HeavyKeeper sketch.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tags/cell_manager.h"
#include "tags/heavy_keeper.h"
#include "topk_keys.h"

using namespace tx;
using topk_test::distinct_bucket_keys;

namespace {

class TopkCells : public ::testing::Test {
protected:
    std::vector<topk_test::test_key> keys = distinct_bucket_keys(12);
    tag_key_view v(int i) const { return keys[size_t(i)].view(); }

    static std::unique_ptr<cell_manager> make(int K) { return cell_manager_new(SAMPLING_MODE_TOPK, K); }
    int add(cell_manager& cm, int key, int64_t weight, int* popped = nullptr) {
        int p = -2;
        const int id = cell_manager_add_cell_topk(cm, v(key), weight, &p);
        if (popped != nullptr) *popped = p;
        return id;
    }
    // Every slot below the dump length holds the key of the living member with
    // that id, and every living member with a cell has its slot.
    void expect_table_consistent(const cell_manager& cm) {
        int32_t len = 0;
        const key_ref* slots = cell_manager_dump(cm, &len);
        std::set<int> ids;
        for (size_t i = 0; i < keys.size(); ++i) {
            const int id = cell_manager_find(cm, v(int(i)));
            if (id < 0) continue;
            EXPECT_TRUE(ids.insert(id).second) << "two members share id " << id;
            ASSERT_LT(id, len);
            ASSERT_TRUE(slots[id]) << "id " << id;
            EXPECT_TRUE(slots[id].equals(v(int(i)).bytes, v(int(i)).len));
        }
        int filled = 0;
        for (int32_t i = 0; i < len; ++i) filled += slots[i] ? 1 : 0;
        EXPECT_EQ(filled, int(ids.size()));
    }
};

TEST_F(TopkCells, EvictionFreesTheSlot) {
    auto cm = make(2);
    int popped = 0;
    EXPECT_EQ(0, add(*cm, 0, 10, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(1, add(*cm, 1, 10, &popped));
    // C evicts A, the heap's root (an equal count does not rise above its parent).
    EXPECT_EQ(2, add(*cm, 2, 20, &popped));
    EXPECT_EQ(popped, 0);
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*cm, 0));
    EXPECT_EQ(cell_manager_find(*cm, v(0)), -1);
    EXPECT_EQ(cell_manager_find(*cm, v(2)), 2);
    EXPECT_EQ(cell_manager_get_cardinality(*cm), 2);

    // A member recorded again keeps its id, with any weight.
    for (int64_t w : {0, 1, 1000}) {
        EXPECT_EQ(1, add(*cm, 1, w, &popped));
        EXPECT_EQ(popped, -1);
    }
    int32_t len = 0;
    cell_manager_dump(*cm, &len);
    EXPECT_EQ(len, 3);
    expect_table_consistent(*cm);
}

TEST_F(TopkCells, WeightZeroAndReset) {
    auto cm = make(2);
    EXPECT_EQ(0, add(*cm, 0, 0)) << "a free place takes a weight-0 key";
    EXPECT_EQ(1, add(*cm, 1, 5));
    EXPECT_EQ(-1, add(*cm, 2, 0)) << "K living members";

    cell_manager_reset(*cm);
    EXPECT_EQ(cell_manager_get_cardinality(*cm), 0);
    int32_t len = 7;
    cell_manager_dump(*cm, &len);
    EXPECT_EQ(len, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cell_manager_find(*cm, v(i)), -1);

    // The set is full of dying entries: a new key with weight 0 is refused, a
    // former member is revived under a fresh id from 0.
    EXPECT_EQ(-1, add(*cm, 2, 0));
    EXPECT_EQ(0, add(*cm, 1, 0));
    EXPECT_EQ(1, add(*cm, 2, 3)) << "a newcomer with weight takes the dying root's place";
    expect_table_consistent(*cm);
}

// Once the 8 x K ids are handed out, each newcomer takes the smallest id that
// no living member holds when it comes (the member it evicts still holds its
// own then). Keys 0 .. 23 with weights 1 .. 24 each evict the lightest
// member, so keys 21, 22, 23 hold ids 21, 22, 23 when the ids run out.
TEST_F(TopkCells, ExhaustedIdsAreReusedSmallestFirst) {
    keys = distinct_bucket_keys(30);
    auto cm = make(3);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(i, add(*cm, i, i + 1)) << i;
    ASSERT_EQ(cm->next_cell_id, 24);
    struct step {
        int key, weight, id, evicted;
    };
    const step steps[] = {
        {24, 100, 0, 21}, {25, 101, 1, 22}, {26, 102, 2, 23},
        {27, 103, 3, 0},  // 0 is still key 24's while it goes
        {28, 104, 0, 1},  {29, 105, 1, 2},
    };
    for (const step& st : steps) {
        int popped = -2;
        EXPECT_EQ(st.id, add(*cm, st.key, st.weight, &popped)) << "key " << st.key;
        EXPECT_EQ(popped, st.evicted) << "key " << st.key;
        EXPECT_EQ(cell_manager_find(*cm, v(st.key)), st.id);
        EXPECT_EQ(cell_manager_get_cardinality(*cm), 3);
        expect_table_consistent(*cm);
    }
    EXPECT_EQ(cm->next_cell_id, 24) << "ids stay below 8 x K";
    int32_t len = 0;
    cell_manager_dump(*cm, &len);
    EXPECT_EQ(len, 24);
    // Members keep their ids; a light newcomer is refused as ever.
    EXPECT_EQ(1, add(*cm, 29, 1));
    EXPECT_EQ(-1, add(*cm, 21, 1));

    // A copy goes on with the same ids; a reset starts again from 0.
    auto copy = cell_manager_copy(*cm);
    int popped = -2;
    EXPECT_EQ(2, add(*copy, 21, 200, &popped));
    EXPECT_EQ(popped, 3);
    EXPECT_EQ(2, add(*cm, 21, 200, &popped));
    expect_table_consistent(*copy);
    cell_manager_reset(*cm);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, add(*cm, 10 + i, 1000 + i));
    EXPECT_EQ(3, add(*cm, 20, 5000, &popped));
    EXPECT_EQ(popped, 0);
    expect_table_consistent(*cm);
}

TEST_F(TopkCells, ExhaustedIdsOfASingleCell) {
    // K = 1: eight ids, each newcomer evicting the one before; then the ids
    // 0 and 1 take turns.
    auto cm = make(1);
    int popped = -2;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(i, add(*cm, i, i + 1, &popped));
        EXPECT_EQ(popped, i == 0 ? -1 : i - 1);
    }
    for (int i = 8; i < 12; ++i) {
        EXPECT_EQ((i - 8) % 2, add(*cm, i, 100 * i, &popped)) << i;
        EXPECT_EQ(popped, i == 8 ? 7 : (i - 9) % 2);
        EXPECT_EQ(cell_manager_get_cardinality(*cm), 1);
    }
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*cm, 7));
    expect_table_consistent(*cm);
}

// A member held without a cell (it came in when no id was free, which needs
// every id of the space held) takes the smallest free id at its next
// recording, whatever its weight.
TEST_F(TopkCells, AMemberWithoutACellTakesAFreeIdWhenItComesBack) {
    keys = distinct_bucket_keys(17);
    auto cm = make(2);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(i, add(*cm, i, i + 1));
    // Key 15 (id 15) loses its cell: its slot and id go, as when it came in
    // without one.
    ASSERT_TRUE(heavy_keeper_set_cell_id(*cm->topk_tag_id_map, v(15), -1));
    cm->id_tag_array[15] = key_ref();
    cm->free_ids_current = false;
    EXPECT_EQ(cell_manager_find(*cm, v(15)), -1);
    int popped = -2;
    EXPECT_EQ(0, add(*cm, 15, 0, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(cell_manager_find(*cm, v(15)), 0);
    EXPECT_EQ(0, add(*cm, 15, 3));
    EXPECT_EQ(1, add(*cm, 16, 1000, &popped)) << "the next newcomer takes the next free id";
    EXPECT_EQ(popped, 14);
    expect_table_consistent(*cm);
}

TEST_F(TopkCells, CopyHoldsTheLivingMembers) {
    auto cm = make(3);
    add(*cm, 0, 5);
    add(*cm, 1, 6);
    add(*cm, 2, 7);
    cell_manager_reset(*cm);
    EXPECT_EQ(0, add(*cm, 2, 1));  // revived
    EXPECT_EQ(1, add(*cm, 3, 4));  // replaces a dying entry
    EXPECT_EQ(2, add(*cm, 4, 8));
    EXPECT_EQ(3, add(*cm, 5, 9));  // evicts key 2 (id 0)

    auto copy = cell_manager_copy(*cm);
    EXPECT_EQ(copy->next_cell_id, 4);
    EXPECT_EQ(cell_manager_get_cardinality(*copy), 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cell_manager_find(*copy, v(i)), cell_manager_find(*cm, v(i))) << i;
    int32_t len = 0;
    const key_ref* slots = cell_manager_dump(*copy, &len);
    EXPECT_EQ(len, 4);
    EXPECT_FALSE(slots[0]);
    // The copy owns its keys.
    EXPECT_NE(cell_manager_get_tag_by_cell_id(*copy, 3).block(), cell_manager_get_tag_by_cell_id(*cm, 3).block());
    cm.reset();
    EXPECT_EQ(4, add(*copy, 6, 100));
    expect_table_consistent(*copy);
}

class TopkCellsMerge : public TopkCells {
protected:
    std::vector<int> popped, old_ids, added;
    int merge(cell_manager& dest, const cell_manager& src) {
        return cell_manager_merge_topk(dest, src, popped, old_ids, added);
    }
};

TEST_F(TopkCellsMerge, IntoAFreshCube) {
    auto src = make(4);
    add(*src, 0, 10);  // id 0
    add(*src, 1, 4);   // id 1
    add(*src, 2, 7);   // id 2
    auto dest = make(4);
    EXPECT_EQ(0, merge(*dest, *src));
    // Highest count first: key 0, key 2, key 1.
    EXPECT_EQ(old_ids, (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(added, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(popped.empty());
    EXPECT_EQ(cell_manager_find(*dest, v(2)), 1);
    EXPECT_EQ(cell_manager_get_cardinality(*dest), 3);
    expect_table_consistent(*dest);
}

TEST_F(TopkCellsMerge, NewcomersAfterAMergeNeverShareAnId) {
    auto dest = make(4);
    add(*dest, 0, 50);  // id 0
    add(*dest, 1, 40);  // id 1
    auto src = make(4);
    add(*src, 2, 30);
    add(*src, 3, 20);
    ASSERT_EQ(0, merge(*dest, *src));
    EXPECT_EQ(added, (std::vector<int>{2, 3}));
    EXPECT_GE(dest->next_cell_id, 4);

    // The next newcomer evicts the smallest member and takes a fresh id.
    int p = -2;
    const int id = add(*dest, 4, 1000, &p);
    EXPECT_EQ(p, 3);
    EXPECT_GE(id, 4);
    expect_table_consistent(*dest);
}

TEST_F(TopkCellsMerge, EvictionsAndSharedMembers) {
    auto dest = make(3);
    add(*dest, 0, 6);  // id 0, also in src
    add(*dest, 1, 5);  // id 1
    add(*dest, 2, 7);  // id 2
    auto src = make(3);
    add(*src, 3, 50);  // id 0
    add(*src, 0, 4);   // id 1
    ASSERT_EQ(0, merge(*dest, *src));
    EXPECT_EQ(old_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(added, (std::vector<int>{3, 0}));
    EXPECT_EQ(popped, std::vector<int>{1});
    EXPECT_FALSE(cell_manager_get_tag_by_cell_id(*dest, 1));
    EXPECT_EQ(cell_manager_find(*dest, v(3)), 3);
    expect_table_consistent(*dest);

    // Different K: nothing merges, outputs empty.
    auto other = make(5);
    add(*other, 5, 100);
    EXPECT_EQ(-1, merge(*dest, *other));
    EXPECT_TRUE(popped.empty() && old_ids.empty() && added.empty());
    EXPECT_EQ(cell_manager_find(*dest, v(5)), -1);
}

// Merges with a cube whose ids ran out: members move under the merge's ids
// (the lowest ones dest does not use), and newcomers after it take the
// smallest free id of dest's space.
TEST_F(TopkCellsMerge, CubesWhoseIdsRanOut) {
    keys = distinct_bucket_keys(30);
    auto src = make(3);
    for (int i = 0; i < 24; ++i) add(*src, i, i + 1);
    ASSERT_EQ(0, add(*src, 24, 100));  // exhausted: members 22 (id 22), 23 (id 23), 24 (id 0)

    // Into a fresh cube, which then still has ids to hand out in order.
    auto fresh = make(3);
    ASSERT_EQ(0, merge(*fresh, *src));
    EXPECT_EQ(old_ids, (std::vector<int>{0, 23, 22}));
    EXPECT_EQ(added, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(fresh->next_cell_id, 3);
    expect_table_consistent(*fresh);

    // Into a cube whose ids ran out too: dest holds ids 21, 22, 23 (keys 25,
    // 26, 27 of weights 21 .. 23 at the end of its churn), src's heavier
    // members evict them all.
    auto dest = make(3);
    for (int i = 0; i < 21; ++i) add(*dest, 5 + i, i + 1);  // keys 5 .. 25, ids 0 .. 20
    for (int i = 21; i < 24; ++i) ASSERT_EQ(i, add(*dest, 5 + i, i + 1));
    ASSERT_EQ(dest->next_cell_id, 24);
    ASSERT_EQ(0, merge(*dest, *src));
    EXPECT_EQ(added, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(popped, (std::vector<int>{21, 22, 23}));
    EXPECT_EQ(dest->next_cell_id, 24);
    expect_table_consistent(*dest);
    int p = -2;
    EXPECT_EQ(3, add(*dest, 28, 1000, &p)) << "the smallest id no member holds";
    EXPECT_EQ(p, 2);
    EXPECT_EQ(2, add(*dest, 29, 2000, &p));
    EXPECT_EQ(p, 1);
    expect_table_consistent(*dest);
}

}  // namespace

TEST_F(TopkCells, TableGrowsOnlyForAKeyThatTakesTheOfferedId) {
    // K = 2 gives a table of two slots, both taken: the offered id 2 has none.
    auto cm = make(2);
    ASSERT_EQ(0, add(*cm, 0, 10));
    ASSERT_EQ(1, add(*cm, 1, 10));
    ASSERT_EQ(cm->id_tag_array_len, 2);
    EXPECT_EQ(0, add(*cm, 0, 5));   // members
    EXPECT_EQ(-1, add(*cm, 2, 1));  // too light to displace a member
    EXPECT_EQ(cm->id_tag_array_len, 2);
    int popped = -2;
    EXPECT_EQ(2, add(*cm, 3, 30, &popped));  // a newcomer takes id 2
    EXPECT_EQ(popped, 1);
    EXPECT_GT(cm->id_tag_array_len, 2);
    expect_table_consistent(*cm);
}
