// Allocations of a sketch merge: each one is made to fail in turn, and the
// destination must be exactly as it was (members, counts, cell ids, key
// bytes, buckets), then take the merge as if nothing had happened.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "tags/heavy_keeper.h"
#include "topk_keys.h"

using namespace tx;

namespace {

// Everything a merge may change in a sketch, as text: the members in dump
// order with their counts, cell ids and key bytes, every entry of the set
// (dying ones included) by heap slot, and the buckets.
std::string state_of(const heavy_keeper& hk) {
    std::ostringstream out;
    for (const sorted_set_member& m : heavy_keeper_query(hk))
        out << m.count << '/' << m.cell_id << '/' << std::string(reinterpret_cast<const char*>(m.tag->bytes()), m.tag->len())
            << ' ';
    out << "| ";
    const sorted_set& s = *hk.top_K_heap;
    for (int i = 0; i < s.heap.cur_size; ++i) {
        const auto* e = static_cast<const heap_entry*>(s.heap.nodes[size_t(i)]);
        out << e->key << ':' << e->value.cell_id << ':'
            << std::string(reinterpret_cast<const char*>(e->value.key.bytes()), e->value.key.len()) << ' ';
    }
    out << "| ";
    const size_t n = size_t(hk.params.array_num) * size_t(hk.params.max_bucket_num);
    for (size_t i = 0; i < n; ++i)
        if (hk.sketch[i].count != 0) out << i << '=' << hk.sketch[i].finger_print << ',' << hk.sketch[i].count << ' ';
    return out.str();
}

struct merge_result {
    std::vector<int> popped, src_ids, dest_ids;
};

}  // namespace

TEST(HeavyKeeperMergeAllocations, AFailedMergeLeavesTheDestinationAsItWas) {
    // Members shared by both sides, src newcomers that evict dest members or
    // are refused, a dest member without a cell, and a dying dest entry that
    // a src member revives.
    const std::vector<topk_test::test_key> keys = topk_test::distinct_bucket_keys(10);
    auto v = [&](int i) { return keys[size_t(i)].view(); };
    auto make_dest = [&] {
        auto dest = heavy_keeper_with_data_new(4);
        int popped = -1;
        heavy_keeper_add(*dest, v(0), 20, 0, &popped);
        heavy_keeper_add(*dest, v(9), 30, 1, &popped);
        heavy_keeper_reset(*dest);  // v(9) stays as a dying entry
        heavy_keeper_add(*dest, v(0), 6, 0, &popped);
        heavy_keeper_add(*dest, v(1), 5, 2, &popped);
        heavy_keeper_add(*dest, v(2), 7, 4, &popped);
        heavy_keeper_add(*dest, v(3), 3, 5, &popped);
        EXPECT_TRUE(heavy_keeper_set_cell_id(*dest, v(3), -1));
        return dest;
    };
    auto src = heavy_keeper_with_data_new(4);
    int popped = -1;
    heavy_keeper_add(*src, v(0), 4, 1, &popped);   // shared
    heavy_keeper_add(*src, v(3), 2, 3, &popped);   // meets the cell-less member
    heavy_keeper_add(*src, v(4), 50, 0, &popped);  // evicts
    heavy_keeper_add(*src, v(9), 40, 2, &popped);  // the dying dest entry's key

    // The merge without failures.
    merge_result expected;
    std::string expected_state;
    {
        auto dest = make_dest();
        ASSERT_EQ(0, heavy_keeper_merge_recording_id_details(*dest, *src, expected.popped, expected.src_ids,
                                                             expected.dest_ids));
        expected_state = state_of(*dest);
        ASSERT_FALSE(expected.popped.empty()) << "the merge is meant to evict";
    }

    long n = 1;
    for (;; ++n) {
        auto dest = make_dest();
        const std::string before = state_of(*dest);
        merge_result r{{-9}, {-9}, {-9}};
        alloc_hooks::arm(n);
        bool threw = false;
        int rc = -2;
        try {
            rc = heavy_keeper_merge_recording_id_details(*dest, *src, r.popped, r.src_ids, r.dest_ids);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const long seen = alloc_hooks::disarm();
        if (seen < n) {
            ASSERT_FALSE(threw);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(state_of(*dest), expected_state);
            break;
        }
        ASSERT_TRUE(threw) << "allocation " << n;
        ASSERT_EQ(state_of(*dest), before) << "allocation " << n;
        EXPECT_EQ(r.popped, std::vector<int>{-9}) << "allocation " << n;
        EXPECT_EQ(r.src_ids, std::vector<int>{-9}) << "allocation " << n;
        // The same destination takes the merge afterwards as if nothing had happened.
        ASSERT_EQ(0, heavy_keeper_merge_recording_id_details(*dest, *src, r.popped, r.src_ids, r.dest_ids));
        EXPECT_EQ(state_of(*dest), expected_state) << "retry after allocation " << n;
        EXPECT_EQ(r.popped, expected.popped);
        EXPECT_EQ(r.src_ids, expected.src_ids);
        EXPECT_EQ(r.dest_ids, expected.dest_ids);
    }
    EXPECT_GT(n, 1) << "the merge allocated nothing";
}
