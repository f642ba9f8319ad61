/*
 * Checks a fixed-capacity min-heap of caller-owned nodes, and a set of counted keys that keeps its
 * entries in such a heap. The first tests pin down the heap's tie rules and the positions it
 * writes back into its nodes. The next ones follow set entries through admission, eviction, reset
 * (which leaves entries in place as "dying"), revival, popping and copying. The last two drive the
 * set and a plain heap of mirror nodes with the same pseudo-random operations and compare them
 * slot by slot, so the tie rules fixed at the start are also what the set must follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tags/minheap.h"
#include "tags/sorted_set.h"
#include "topk_keys.h"

using namespace tx;
using topk_test::make_keys;

namespace {

// ---------------------------------------------------------------- min-heap

struct node {
    // The heap writes index through node_set whenever it places the node; -1 means not placed yet.
    // v is the sort key, and id tells apart nodes with equal v.
    int index = -1;
    unsigned v = 0;
    int id = 0;
};

// Strictly less, so two equal nodes are not less than each other either way. What the heap does
// with ties then depends on which way round it compares, and TieRules fixes that.
bool node_less(const void* a, const void* b) {
    return static_cast<const node*>(a)->v < static_cast<const node*>(b)->v;
}
int node_get(const void* n) { return static_cast<const node*>(n)->index; }
void node_set(int i, void* n) { static_cast<node*>(n)->index = i; }

class MinHeap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, init_heap(&heap, 16, node_less, node_get, node_set)); }
    // Ids in slot order.
    std::vector<int> layout() const {
        std::vector<int> ids;
        for (int i = 0; i < heap.cur_size; ++i) ids.push_back(static_cast<node*>(heap.nodes[size_t(i)])->id);
        return ids;
    }
    // Each node must know its own slot, and must not be less than its parent at (i - 1) / 2: slots
    // 1 and 2 have parent 0, slot 5 has parent 2. Equality with the parent is allowed.
    void expect_invariants() const {
        for (int i = 0; i < heap.cur_size; ++i) {
            auto* n = static_cast<node*>(heap.nodes[size_t(i)]);
            EXPECT_EQ(n->index, i);
            if (i > 0) {
                EXPECT_FALSE(node_less(n, heap.nodes[size_t((i - 1) / 2)])) << "slot " << i;
            }
        }
    }
    // The heap stores bare pointers, so each node is allocated on its own and keeps its address
    // when the vector grows. nodes[i] is the node of the i-th push, which the re-keying in
    // PopsInOrderAndKeepsPositions relies on.
    node* push(unsigned v, int id) {
        nodes.push_back(std::make_unique<node>());
        nodes.back()->v = v;
        nodes.back()->id = id;
        EXPECT_EQ(0, push_heap(&heap, nodes.back().get()));
        return nodes.back().get();
    }
    minheap heap;
    std::vector<std::unique_ptr<node>> nodes;
};

TEST_F(MinHeap, TieRules) {
    // A node equal to its parent stays below it.
    push(2, 1);
    push(2, 2);
    EXPECT_EQ(layout(), (std::vector<int>{1, 2}));
    // Empties the heap without popping. The old nodes stay owned by the fixture, so nothing leaks
    // and the next case starts from slot 0.
    heap.cur_size = 0;

    // Between equal children a sinking node takes the right child's slot.
    node* root = push(1, 10);
    push(2, 11);
    push(2, 12);
    // The slots hold 10, 11, 12 with values 1, 2, 2. Raised to 5, the root must sink; its children
    // tie at 2, so the right one, 12, moves up and 10 lands in slot 2.
    root->v = 5;
    adjust_heap_node(&heap, root);
    EXPECT_EQ(layout(), (std::vector<int>{12, 11, 10}));
    expect_invariants();
    heap.cur_size = 0;

    // A node equal to its smaller child keeps sinking below it.
    root = push(1, 20);
    push(3, 21);
    push(5, 22);
    // Values are now 3, 3, 5. The root equals its smaller child 21 and still changes places with
    // it, so re-sifting can move a node even when the order does not demand it.
    root->v = 3;
    adjust_heap_node(&heap, root);
    EXPECT_EQ(layout(), (std::vector<int>{21, 20, 22}));
    heap.cur_size = 0;

    // A lowered node equal to its parent does not rise.
    push(1, 30);
    push(3, 31);
    node* leaf = push(5, 32);
    // The leaf now ties with the root at 1 and stays in slot 2. Rising takes a strictly smaller
    // value, as the next step shows with 0.
    leaf->v = 1;
    adjust_heap_node(&heap, leaf);
    EXPECT_EQ(layout(), (std::vector<int>{30, 31, 32}));
    // Strictly smaller, it rises to the root.
    leaf->v = 0;
    adjust_heap_node(&heap, leaf);
    EXPECT_EQ(layout(), (std::vector<int>{32, 31, 30}));
    expect_invariants();
}

TEST_F(MinHeap, PopsInOrderAndKeepsPositions) {
    std::srand(7);
    std::vector<unsigned> values;
    for (int i = 0; i < 16; ++i) {
        // Sixteen draws from ten possible values guarantee ties. The fixed seed makes the sequence
        // repeatable with a given C library.
        values.push_back(unsigned(std::rand() % 10));
        push(values.back(), i);
        expect_invariants();
    }
    node extra;
    EXPECT_EQ(-1, push_heap(&heap, &extra)) << "full heap";
    EXPECT_EQ(heap.cur_size, 16);

    // Re-key a few nodes in both directions.
    nodes[3]->v = 100;
    adjust_heap_node(&heap, nodes[3].get());
    nodes[9]->v = 0;
    adjust_heap_node(&heap, nodes[9].get());
    expect_invariants();
    values[3] = 100;
    values[9] = 0;

    std::sort(values.begin(), values.end());
    // Compares values and not ids, since sorting says nothing about the order in which equal nodes
    // come out.
    for (unsigned expected : values) {
        auto* n = static_cast<node*>(pop_heap(&heap));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->v, expected);
        expect_invariants();
    }
    EXPECT_EQ(pop_heap(&heap), nullptr);
}

#ifndef NDEBUG  // assertions are compiled out of optimised builds
// EXPECT_DEATH runs its statement in a child process, so the heap here keeps its two nodes
// throughout. Index 1 is in range but its slot holds another node; index 5 is beyond the two used
// slots, so a different assertion fires.
TEST_F(MinHeap, BrokenInvariantsStopTheProcess) {
    push(1, 1);
    push(2, 2);
    node stray;
    stray.index = 1;  // claims a slot that holds another node
    EXPECT_DEATH(get_node_index(&heap, &stray), "heap->nodes\\[index\\] == node");
    stray.index = 5;
    EXPECT_DEATH(get_node_index(&heap, &stray), "heap->cur_size > index");
    minheap bare;
    EXPECT_DEATH(init_heap(&bare, 4, nullptr, node_get, node_set), "cmp");
    minheap no_callbacks;
    // Missing position callbacks are accepted at init and stop the process on first use: pushing
    // needs set, looking up an index needs get. A missing comparison is already refused at init.
    ASSERT_EQ(0, init_heap(&no_callbacks, 4, node_less, nullptr, nullptr));
    EXPECT_DEATH(push_heap(&no_callbacks, &stray), "s->set");
    EXPECT_DEATH(get_node_index(&no_callbacks, &stray), "heap->get");
}
#endif

// ---------------------------------------------------------------- sorted set

class SortedSet : public ::testing::Test {
protected:
    std::vector<topk_test::test_key> k = make_keys({"a", "b", "c", "d", "e", "f"});
    // Key i as a view. The keys are kept in the fixture, so they last for the whole test.
    tag_key_view v(int i) const { return k[size_t(i)].view(); }

    // A set of capacity 3 holding a:5 (id 0), b:7 (id 1), c:9 (id 2).
    std::unique_ptr<sorted_set> full3() {
        // Cell ids equal key indices, and a, with the lowest count, is the entry that goes first.
        auto s = sorted_set_new(3);
        EXPECT_EQ(1, sorted_set_insert(*s, v(0), 5, 0));
        EXPECT_EQ(1, sorted_set_insert(*s, v(1), 7, 1));
        EXPECT_EQ(1, sorted_set_insert(*s, v(2), 9, 2));
        return s;
    }
};

TEST_F(SortedSet, AdmissionOfAFullSet) {
    auto s = full3();
    // 99 is a marker that no cell here uses: finding it unchanged shows that the call did not
    // write popped.
    int popped = 99;
    // A newcomer to a full set must beat the minimum strictly: 5 against a's 5 is refused, while 6
    // evicts a and reports its cell id, 0.
    EXPECT_EQ(kSortedSetRefused, sorted_set_insert_and_record_popped_back(*s, v(3), 5, 3, &popped));
    EXPECT_EQ(popped, 99);
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(3)), -1);

    EXPECT_EQ(kSortedSetInsertedEvicting,
              sorted_set_insert_and_record_popped_back(*s, v(3), 6, 3, &popped));
    EXPECT_EQ(popped, 0);
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(0)), -1);
    EXPECT_EQ(sorted_set_get_count(*s, v(3)), 6u);
    EXPECT_EQ(sorted_set_get_min_count(*s), 6u);
    EXPECT_EQ(sorted_set_cardinality(*s), 3);

    // A living member is never inserted twice.
    popped = 99;
    // The offered count 100 and id 42 are both ignored; b keeps 7 and 1.
    EXPECT_EQ(kSortedSetAlreadyMember,
              sorted_set_insert_and_record_popped_back(*s, v(1), 100, 42, &popped));
    EXPECT_EQ(sorted_set_get_count(*s, v(1)), 7u);
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(1)), 1);
    EXPECT_EQ(popped, 99);

    // The plain insert refuses and evicts by the same rule.
    EXPECT_EQ(0, sorted_set_insert(*s, v(4), 6, 4));
    EXPECT_EQ(1, sorted_set_insert(*s, v(4), 8, 4));
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(3)), -1);
}

TEST_F(SortedSet, ResetMakesEntriesDyingAndRevivesInPlace) {
    auto s = full3();
    // Taken before the reset, so that the address can show later that revival reuses the same
    // stored key.
    const stored_key* own_b = sorted_set_get_true_pst_tag(*s, v(1));
    ASSERT_NE(own_b, nullptr);
    sorted_set_reset(*s);

    EXPECT_EQ(sorted_set_cardinality(*s), 0);
    // Fullness counts entries, dying ones included, while cardinality counts living members. After
    // the reset the set is therefore full and has cardinality 0 at once.
    EXPECT_TRUE(sorted_set_check_is_full(*s));
    EXPECT_TRUE(sorted_set_dump(*s).empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sorted_set_get_cell_id(*s, v(i)), -1);
        EXPECT_EQ(sorted_set_get_count(*s, v(i)), 0u);
        EXPECT_EQ(sorted_set_get_true_pst_tag(*s, v(i)), nullptr);
        EXPECT_NE(sorted_set_find_entry(*s, v(i)), nullptr) << "the entry stays";
    }
    EXPECT_EQ(sorted_set_get_min_count(*s), 0u);

    int popped = 99;
    // A newcomer needs a count above the minimum, 0.
    EXPECT_EQ(kSortedSetRefused, sorted_set_insert_and_record_popped_back(*s, v(3), 0, 7, &popped));
    // A former member is revived in place, even while the set is full.
    EXPECT_EQ(kSortedSetRevived, sorted_set_insert_and_record_popped_back(*s, v(1), 3, 11, &popped));
    EXPECT_EQ(popped, 99);
    EXPECT_EQ(sorted_set_get_true_pst_tag(*s, v(1)), own_b);
    EXPECT_EQ(sorted_set_get_count(*s, v(1)), 3u);
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(1)), 11);
    // A newcomer with count 1 takes a dying root's place: nobody living left.
    EXPECT_EQ(kSortedSetInserted, sorted_set_insert_and_record_popped_back(*s, v(3), 1, 12, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(sorted_set_cardinality(*s), 2);
    EXPECT_EQ(sorted_set_find_entry(*s, v(0)) == nullptr, true) << "a dying root went first";

    // The next newcomer evicts the remaining dying entry before any living one.
    EXPECT_EQ(kSortedSetInserted, sorted_set_insert_and_record_popped_back(*s, v(4), 1, 13, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(sorted_set_cardinality(*s), 3);
    // Now the full set evicts the living minimum.
    EXPECT_EQ(kSortedSetInsertedEvicting,
              sorted_set_insert_and_record_popped_back(*s, v(5), 2, 14, &popped));
    // d (cell 12) and e (cell 13) tie at count 1, so either may be the one evicted.
    EXPECT_TRUE(popped == 12 || popped == 13);
}

TEST_F(SortedSet, DumpCopyAndIncrby) {
    auto s = sorted_set_new(4);
    sorted_set_insert(*s, v(0), 3, 0);
    sorted_set_insert(*s, v(1), 9, 1);
    sorted_set_insert(*s, v(2), 1, 2);
    auto d = sorted_set_dump(*s);
    // The dump runs from the highest count to the lowest, whatever the heap's slot order.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].count, 9u);
    EXPECT_EQ(d[1].count, 3u);
    EXPECT_EQ(d[2].count, 1u);
    EXPECT_TRUE(d[0].tag->equals(v(1)));
    EXPECT_TRUE(d[2].tag->equals(v(2)));
    EXPECT_EQ(d[0].cell_id, 1);
    EXPECT_EQ(d[2].cell_id, 2);

    // incrby moves the member below the smaller counts.
    sorted_set_insert(*s, v(3), 10, 3);
    // c goes from 1 to 14, which leaves a's 3 as the minimum. A key that is not in the set gives
    // -1 and is not added.
    EXPECT_EQ(0, sorted_set_incrby(*s, v(2), 13));
    EXPECT_EQ(sorted_set_get_count(*s, v(2)), 14u);
    EXPECT_EQ(sorted_set_get_min_count(*s), 3u);
    EXPECT_EQ(-1, sorted_set_incrby(*s, v(5), 1));

    // A copy holds the living members only, with their counts and ids.
    sorted_set_reset(*s);
    int popped = -1;
    sorted_set_insert_and_record_popped_back(*s, v(1), 4, 21, &popped);  // revived
    sorted_set_insert_and_record_popped_back(*s, v(4), 6, 22, &popped);  // replaces a dying root
    // The source now has four entries, two living and two dying. The copy keeps the capacity of 4
    // but holds two entries, and it has its own stored keys, as the differing addresses below
    // show.
    auto c = sorted_set_copy(*s);
    EXPECT_EQ(c->heap.max_size, 4);
    EXPECT_EQ(c->heap.cur_size, 2);
    EXPECT_EQ(sorted_set_cardinality(*c), 2);
    EXPECT_EQ(sorted_set_get_count(*c, v(1)), 4u);
    EXPECT_EQ(sorted_set_get_cell_id(*c, v(4)), 22);
    EXPECT_EQ(sorted_set_find_entry(*c, v(0)), nullptr);
    EXPECT_NE(sorted_set_get_true_pst_tag(*c, v(1)), sorted_set_get_true_pst_tag(*s, v(1)));
}

TEST_F(SortedSet, PopOfAnEmptySetWritesNothing) {
    auto s = sorted_set_new(2);
    int popped = 99;
    // Both pops return 0, so popped tells the cases apart: it is left alone when there is no
    // entry, and set to -1 when a dying entry is removed.
    EXPECT_EQ(0u, sorted_set_pop_and_record_popped_back(*s, &popped));
    EXPECT_EQ(popped, 99);
    sorted_set_insert(*s, v(0), 4, 5);
    sorted_set_reset(*s);
    EXPECT_EQ(0u, sorted_set_pop_and_record_popped_back(*s, &popped));
    EXPECT_EQ(popped, -1) << "a dying entry reports no cell";
    EXPECT_EQ(s->heap.cur_size, 0);
}

TEST_F(SortedSet, CountsSaturateBelowTheDyingMark) {
    auto s = sorted_set_new(3);
    int popped = -1;
    // The sketch's saturation value must not wrap the stored value to "dying".
    EXPECT_EQ(kSortedSetInserted,
              sorted_set_insert_and_record_popped_back(*s, v(0), 0xFFFFFFFFu, 0, &popped));
    // Counts stop at 4294967294, one below the largest 32-bit value, so the offered maximum is
    // lowered by one and the entry still counts as living.
    EXPECT_EQ(sorted_set_get_count(*s, v(0)), 4294967294u);
    EXPECT_EQ(sorted_set_get_cell_id(*s, v(0)), 0);

    sorted_set_insert(*s, v(1), 4294967290u, 1);
    // A plain 32-bit sum would wrap: 4294967290 + 100 gives 94. The count must stop at the limit
    // instead. Revival, further down, has to apply the same limit.
    sorted_set_incrby(*s, v(1), 100);
    EXPECT_EQ(sorted_set_get_count(*s, v(1)), 4294967294u);
    EXPECT_EQ(sorted_set_cardinality(*s), 2);

    sorted_set_reset(*s);
    EXPECT_EQ(kSortedSetRevived,
              sorted_set_insert_and_record_popped_back(*s, v(1), 0xFFFFFFFFu, 3, &popped));
    EXPECT_EQ(sorted_set_get_count(*s, v(1)), 4294967294u);
    EXPECT_EQ(sorted_set_cardinality(*s), 1);
    // Held exactly up to the largest count.
    sorted_set_insert(*s, v(2), 4294967293u, 4);
    EXPECT_EQ(sorted_set_get_count(*s, v(2)), 4294967293u);
}

}  // namespace

// Every entry carries the sketch hashes of its own key, through evictions
// that recycle entries for other keys, reset and revival, and copies.
TEST_F(SortedSet, EntriesCarryTheHashesOfTheirKey) {
    // Recomputes the three hashes from the key's bytes and compares them with those stored in the
    // entry. A missing entry ends this lambda, not the calling test.
    auto expect_own_hashes = [](const sorted_set& s, const tag_key_view& key) {
        const heap_entry* e = sorted_set_find_entry(s, key);
        ASSERT_NE(e, nullptr);
        for (uint32_t seed = 0; seed < 3; ++seed)
            EXPECT_EQ(e->value.hashes.h[seed], fnv1a_hash(key.bytes, key.len, seed)) << "seed " << seed;
    };
    auto s = full3();
    for (int i = 0; i < 3; ++i) expect_own_hashes(*s, v(i));
    int popped = -1;
    ASSERT_EQ(kSortedSetInsertedEvicting, sorted_set_insert_and_record_popped_back(*s, v(3), 6, 3, &popped));
    expect_own_hashes(*s, v(3));
    // Evicts v(3) again: its entry is recycled for another key.
    ASSERT_EQ(kSortedSetInsertedEvicting, sorted_set_insert_and_record_popped_back(*s, v(4), 8, 4, &popped));
    ASSERT_EQ(popped, 3);
    expect_own_hashes(*s, v(4));
    sorted_set_reset(*s);
    ASSERT_EQ(kSortedSetRevived, sorted_set_insert_and_record_popped_back(*s, v(4), 1, 5, &popped));
    expect_own_hashes(*s, v(4));
    // The newcomer takes over from a dying entry here, another path on which old hashes could be
    // left behind.
    ASSERT_EQ(kSortedSetInserted, sorted_set_insert_and_record_popped_back(*s, v(5), 1, 6, &popped));
    expect_own_hashes(*s, v(5));
    auto copy = sorted_set_copy(*s);
    expect_own_hashes(*copy, v(4));
    expect_own_hashes(*copy, v(5));
}

namespace {

// Keys prefix0, prefix1, ... prefix(n-1).
std::vector<topk_test::test_key> numbered_keys(const char* prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        std::string name(prefix);
        name += std::to_string(i);
        names.push_back(std::move(name));
    }
    return make_keys(names);
}

// Raising members' counts (with many ties) moves them exactly as the generic
// heap re-sift moves mirror nodes with the same counts: same slot for every
// member after every step.
TEST(SortedSetHeapOrder, RaisedCountsMoveLikeTheGenericHeap) {
    constexpr int kN = 40;
    const std::vector<topk_test::test_key> keys = numbered_keys("m", kN);
    auto s = sorted_set_new(kN);

    minheap mirror;
    ASSERT_EQ(0, init_heap(&mirror, kN, node_less, node_get, node_set));
    // Sized once and never grown, because the mirror heap keeps pointers to the elements.
    std::vector<node> nodes(kN);
    uint32_t lcg = 12345;
    // A small generator with a fixed seed, so each run makes the same choices. The upper 16 bits
    // are used because the low bits of such a generator repeat after short periods.
    auto next = [&] { return (lcg = lcg * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < kN; ++i) {
        const uint32_t c = next() % 4;
        // Both heaps get the same counts in the same order, so they start with the same layout.
        // The cell id i is also the mirror node's id, which is how slots are matched.
        ASSERT_EQ(1, sorted_set_insert(*s, keys[size_t(i)].view(), c, i));
        nodes[size_t(i)].v = c;
        nodes[size_t(i)].id = i;
        ASSERT_EQ(0, push_heap(&mirror, &nodes[size_t(i)]));
    }
    // The 0 is deliberate: by the tie rules a member equal to its smaller child sinks even when
    // its count has not changed, so the set must re-sift on a raise by 0 as well.
    static constexpr uint32_t kSteps[] = {0, 1, 1, 2, 5};
    for (int step = 0; step < 2000; ++step) {
        const int i = int(next() % kN);
        const uint32_t by = kSteps[next() % 5];
        ASSERT_EQ(0, sorted_set_incrby(*s, keys[size_t(i)].view(), by));
        nodes[size_t(i)].v += by;
        adjust_heap_node(&mirror, &nodes[size_t(i)]);
        // All slots are compared, not just the raised member's, since each move also shifts other
        // entries.
        for (int slot = 0; slot < kN; ++slot) {
            const auto* e = static_cast<const heap_entry*>(s->heap.nodes[size_t(slot)]);
            const auto* m = static_cast<const node*>(mirror.nodes[size_t(slot)]);
            ASSERT_EQ(e->value.cell_id, m->id) << "step " << step << ", slot " << slot;
            ASSERT_EQ(e->index, slot);
            ASSERT_EQ(sorted_set_entry_get_count(e), m->v);
        }
    }
}

// Every operation of a full, churning set (insertions that evict, refusals,
// pops, resets and revivals, raised counts, many ties) places the entries
// exactly as the generic heap places mirror nodes with the same counts, and
// the count kept for each slot is its entry's.
TEST(SortedSetHeapOrder, EveryOperationPlacesEntriesLikeTheGenericHeap) {
    // With 64 keys for 24 places, many keys are outside the set at any time, which keeps refusals
    // and evictions coming.
    constexpr int kCap = 24;
    constexpr int kKeys = 64;
    const std::vector<topk_test::test_key> keys = numbered_keys("k", kKeys);
    auto s = sorted_set_new(kCap);

    minheap mirror;
    ASSERT_EQ(0, init_heap(&mirror, kCap, node_less, node_get, node_set));
    std::vector<node> nodes(kKeys);
    std::vector<int> state(kKeys, 0);  // 0 out, 1 living, 2 dying
    for (int i = 0; i < kKeys; ++i) nodes[size_t(i)].id = i;
    uint32_t lcg = 777;
    auto next = [&] { return (lcg = lcg * 1103515245u + 12345u) >> 16; };

    for (int step = 0; step < 6000; ++step) {
        // Out of 100 draws, 0-44 insert, 45-84 raise a count, 85-96 pop and 97-99 reset.
        const int op = int(next() % 100);
        const int j = int(next() % kKeys);
        node& n = nodes[size_t(j)];
        if (op < 45) {
            const uint32_t cnt = next() % 6;
            // -7 is neither a cell id nor the -1 reported for a dying entry, so it stands for "not
            // written".
            int popped = -7;
            const int r = sorted_set_insert_and_record_popped_back(*s, keys[size_t(j)].view(), cnt, j, &popped);
            if (state[size_t(j)] == 1) {
                ASSERT_EQ(kSortedSetAlreadyMember, r);
            } else if (state[size_t(j)] == 2) {
                ASSERT_EQ(kSortedSetRevived, r);
                // A revived entry is re-keyed where it stands and sifted from there, not removed
                // and pushed again; the two ways could end in different slots.
                n.v = cnt;
                adjust_heap_node(&mirror, &n);
                state[size_t(j)] = 1;
            } else if (mirror.cur_size == kCap && static_cast<node*>(mirror.nodes[0])->v >= cnt) {
                ASSERT_EQ(kSortedSetRefused, r);
            } else {
                int expect_popped = -7;
                if (mirror.cur_size == kCap) {
                    // Eviction must place entries as a pop followed by a push would. The root's
                    // state decides the report: its id if living, -1 if dying.
                    auto* root = static_cast<node*>(pop_heap(&mirror));
                    expect_popped = state[size_t(root->id)] == 1 ? root->id : -1;
                    state[size_t(root->id)] = 0;
                }
                n.v = cnt;
                ASSERT_EQ(0, push_heap(&mirror, &n));
                state[size_t(j)] = 1;
                // -1 (a dying entry gave way) and -7 (there was room) both expect a plain
                // insertion; popped is compared just when something was removed.
                ASSERT_EQ(expect_popped >= 0 ? kSortedSetInsertedEvicting : kSortedSetInserted, r);
                if (expect_popped != -7) {
                    ASSERT_EQ(expect_popped, popped);
                }
            }
        } else if (op < 85) {
            const uint32_t by = next() % 3;
            const int r = sorted_set_incrby(*s, keys[size_t(j)].view(), by);
            // Raising works for living members alone. A dying entry gives -1 like an absent key,
            // and the mirror is then left as it is.
            ASSERT_EQ(state[size_t(j)] == 1 ? 0 : -1, r);
            if (r == 0) {
                n.v += by;
                adjust_heap_node(&mirror, &n);
            }
        } else if (op < 97) {
            int popped = -7;
            const uint32_t c = sorted_set_pop_and_record_popped_back(*s, &popped);
            // Both heaps are popped before comparing. A dying root has count 0 in the mirror, so c
            // must be 0 for it too.
            if (auto* root = static_cast<node*>(pop_heap(&mirror))) {
                ASSERT_EQ(root->v, c);
                ASSERT_EQ(state[size_t(root->id)] == 1 ? root->id : -1, popped);
                state[size_t(root->id)] = 0;
            } else {
                ASSERT_EQ(-7, popped);
            }
        } else {
            sorted_set_reset(*s);
            // Counts drop to 0 with no re-sifting: equal values are in heap order anywhere, so
            // reset must leave each entry in its slot.
            for (int i = 0; i < mirror.cur_size; ++i) {
                auto* m = static_cast<node*>(mirror.nodes[size_t(i)]);
                m->v = 0;
                state[size_t(m->id)] = 2;
            }
        }
        ASSERT_EQ(s->heap.cur_size, mirror.cur_size) << "step " << step;
        ASSERT_EQ(sorted_set_get_min_count(*s), mirror.cur_size > 0 ? static_cast<node*>(mirror.nodes[0])->v : 0u);
        for (int slot = 0; slot < mirror.cur_size; ++slot) {
            const auto* e = static_cast<const heap_entry*>(s->heap.nodes[size_t(slot)]);
            const auto* m = static_cast<const node*>(mirror.nodes[size_t(slot)]);
            // Dying entries are compared as well, so an entry has to keep its cell id through a
            // reset.
            ASSERT_EQ(e->value.cell_id, m->id) << "step " << step << ", slot " << slot;
            ASSERT_EQ(e->index, slot);
            ASSERT_EQ(sorted_set_entry_get_count(e), m->v);
            // slot_counts runs parallel to the heap's slots, so each move of an entry must move
            // its count along with it.
            ASSERT_EQ(s->slot_counts[size_t(slot)], m->v);
            // Living entries can have count 0 too, so the dying state is checked separately from
            // the count.
            ASSERT_EQ(sorted_set_entry_dying(e), state[size_t(m->id)] == 2);
        }
    }
}

}  // namespace
