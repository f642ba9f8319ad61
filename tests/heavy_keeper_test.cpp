#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tags/heavy_keeper.h"
#include "tags/heavy_keeper_update.h"
#include "topk_keys.h"

using namespace tx;
using topk_test::distinct_bucket_keys;
using topk_test::test_key;

namespace {

// Buckets of a key, one per row.
std::vector<Bucket*> buckets_of(heavy_keeper& hk, const tag_key_view& v) {
    const uint32_t w = uint32_t(hk.params.max_bucket_num);
    auto cols = topk_test::columns(v, hk.params.array_num, w);
    std::vector<Bucket*> out;
    for (int j = 0; j < hk.params.array_num; ++j) out.push_back(&hk.sketch[size_t(j) * w + cols[size_t(j)]]);
    return out;
}

uint32_t count_of(const heavy_keeper& hk, const tag_key_view& v) {
    uint32_t count = 0;
    int id = -1;
    return heavy_keeper_query_one(hk, v, &count, &id) == 0 ? count : 0;
}

int id_of(const heavy_keeper& hk, const tag_key_view& v) {
    int id = -2;
    heavy_keeper_query_one(hk, v, nullptr, &id);
    return id;
}

bool all_buckets_zero(const heavy_keeper& hk) {
    const size_t n = size_t(hk.params.array_num) * size_t(hk.params.max_bucket_num);
    for (size_t i = 0; i < n; ++i) {
        if (hk.sketch[i].count != 0 || hk.sketch[i].finger_print != 0) return false;
    }
    return true;
}

// The sketch hashes a key that is no member four bytes a round: the same
// values as the seeded FNV-1a, byte by byte, for every length and tail.
TEST(HeavyKeeperHashes, RowHashesAreTheSeededFnv) {
    uint8_t bytes[70];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(i * 131 + 7);
    for (size_t len = 0; len <= sizeof bytes; ++len) {
        const fnv1a_triple h = hk_update::row_hashes(bytes, len);
        for (uint32_t seed = 0; seed < 3; ++seed) EXPECT_EQ(h.h[seed], fnv1a_hash(bytes, len, seed)) << len;
    }
}

// A weight-1 decay with the default base compares its draw with a threshold
// per bucket count: the draws below it are those for which the power beats
// draw / RAND_MAX, as the decision computes it.
TEST(HeavyKeeperHashes, DecayThresholdsSplitTheDrawsAsThePowerDoes) {
    const auto hk = heavy_keeper_with_data_new(100);
    ASSERT_NE(hk->decay_thresholds, nullptr);
    for (int k = 1; k <= hk_update::kMaxDecayExponent; ++k) {
        const double p = std::pow(1.17, -double(k));
        const uint32_t t = hk->decay_thresholds[k];
        ASSERT_GT(t, 0u) << k;
        EXPECT_TRUE(p > double(t - 1) / double(RAND_MAX)) << k;
        EXPECT_FALSE(p > double(t) / double(RAND_MAX)) << k;
    }
    heavy_keeper_options other = params_set_to_default(100);
    other.decay_exp_rate = 1.5;
    EXPECT_EQ(heavy_keeper_new(100, other)->decay_thresholds, nullptr);
}

TEST(HeavyKeeperOptions, DefaultShapeForK) {
    struct row {
        int K;
        int buckets;
    };
    const row table[] = {{1, 150},    {45, 150},  {46, 153},  {50, 170},  {64, 231},
                         {100, 400},  {128, 540}, {139, 596}, {140, 600}, {200, 680},
                         {256, 758},  {500, 1125}, {1000, 1951}, {5000, 1951}, {2147483647, 1951}};
    for (const row& r : table) {
        const heavy_keeper_options p = params_set_to_default(r.K);
        EXPECT_EQ(p.array_num, 3) << "K=" << r.K;
        EXPECT_EQ(p.max_bucket_num, r.buckets) << "K=" << r.K;
        EXPECT_DOUBLE_EQ(p.decay_exp_rate, 1.17);
    }
    auto hk = heavy_keeper_with_data_new(100);
    EXPECT_EQ(hk->K, 100);
    EXPECT_EQ(hk->params.max_bucket_num, 400);
    EXPECT_TRUE(all_buckets_zero(*hk));
}

class HeavyKeeper : public ::testing::Test {
protected:
    std::vector<test_key> keys = distinct_bucket_keys(8);
    tag_key_view v(int i) const { return keys[size_t(i)].view(); }
    int add(heavy_keeper& hk, int key, uint32_t weight, int cell_id, int* popped = nullptr) {
        int p = -2;
        const int r = heavy_keeper_add(hk, v(key), weight, cell_id, &p);
        if (popped != nullptr) *popped = p;
        return r;
    }
};

TEST_F(HeavyKeeper, NewcomerClaimsFreeBucketsAndKeepsItsId) {
    auto hk = heavy_keeper_with_data_new(4);
    int popped = 0;
    EXPECT_EQ(0, add(*hk, 0, 5, 0, &popped));
    EXPECT_EQ(popped, -1);
    const uint32_t fp = fnv1a_hash(v(0).bytes, v(0).len, 0);
    for (Bucket* b : buckets_of(*hk, v(0))) {
        EXPECT_EQ(b->finger_print, fp);
        EXPECT_EQ(b->count, 5u);
    }
    EXPECT_EQ(count_of(*hk, v(0)), 5u);

    EXPECT_EQ(1, add(*hk, 0, 3, 1, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(count_of(*hk, v(0)), 8u);
    EXPECT_EQ(id_of(*hk, v(0)), 0);
    for (Bucket* b : buckets_of(*hk, v(0))) EXPECT_EQ(b->count, 8u);
    // Offered its own id again, the member answers 0.
    EXPECT_EQ(0, add(*hk, 0, 1, 0));
    EXPECT_EQ(find_maxv_in_sketch(*hk, v(0)), 9u);
    EXPECT_EQ(find_maxv_in_sketch(*hk, v(1)), 0u);
}

TEST_F(HeavyKeeper, ColumnsAreTheRowHashesModuloTheWidth) {
    auto many = topk_test::make_keys({"", "a", "port=443", "a much longer tag value than usual", "\xff\xfe"});
    for (int K : {1, 46, 139, 1000}) {
        for (const auto& k : many) {
            auto hk = heavy_keeper_with_data_new(K);
            int popped = -1;
            heavy_keeper_add(*hk, k.view(), 3, 0, &popped);
            const uint32_t fp = fnv1a_hash(k.view().bytes, k.view().len, 0);
            for (Bucket* b : buckets_of(*hk, k.view())) {
                EXPECT_EQ(b->finger_print, fp) << "K=" << K << " key " << k.value;
                EXPECT_EQ(b->count, 3u);
            }
        }
    }
}

TEST_F(HeavyKeeper, WeightZero) {
    auto hk = heavy_keeper_with_data_new(2);
    // A free place takes a weight-0 newcomer with count 0, buckets untouched.
    EXPECT_EQ(0, add(*hk, 0, 0, 0));
    EXPECT_EQ(count_of(*hk, v(0)), 0u);
    EXPECT_TRUE(all_buckets_zero(*hk));
    // Later weight raises it to its new estimate.
    EXPECT_EQ(1, add(*hk, 0, 7, 5));
    EXPECT_EQ(count_of(*hk, v(0)), 7u);

    EXPECT_EQ(0, add(*hk, 1, 3, 1));
    std::vector<Bucket> before(hk->sketch.get(), hk->sketch.get() + 450);
    int popped = 0;
    // Full: a weight-0 newcomer changes nothing; a weight-0 member neither.
    EXPECT_EQ(-1, add(*hk, 2, 0, 2, &popped));
    EXPECT_EQ(popped, -1);
    EXPECT_EQ(1, add(*hk, 1, 0, 9));
    EXPECT_EQ(0, add(*hk, 1, 0, 1));
    EXPECT_EQ(count_of(*hk, v(1)), 3u);
    EXPECT_EQ(heavy_keeper_get_cardinality(*hk), 2u);
    EXPECT_EQ(0, std::memcmp(before.data(), hk->sketch.get(), before.size() * sizeof(Bucket)));
}

TEST_F(HeavyKeeper, AdmissionToAFullSketch) {
    // K = 1 with member A (count 10, id 0); B's buckets do not collide with A's.
    struct row {
        uint32_t weight;
        int result;
        int popped;
    };
    for (const row& r : {row{9, -1, -1}, row{10, -1, -1}, row{11, 0, 0}}) {
        auto hk = heavy_keeper_with_data_new(1);
        ASSERT_EQ(0, add(*hk, 0, 10, 0));
        int popped = -2;
        EXPECT_EQ(r.result, add(*hk, 1, r.weight, 1, &popped)) << "weight " << r.weight;
        EXPECT_EQ(r.popped, popped) << "weight " << r.weight;
        EXPECT_EQ(heavy_keeper_get_cardinality(*hk), 1u);
        EXPECT_EQ(id_of(*hk, v(0)), r.result == 0 ? -1 : 0);
        // B's buckets count the update either way.
        EXPECT_EQ(find_maxv_in_sketch(*hk, v(1)), r.weight);
    }
}

TEST_F(HeavyKeeper, HeavyForeignBucketsCannotBeClaimed) {
    auto hk = heavy_keeper_with_data_new(1);
    for (Bucket* b : buckets_of(*hk, v(1))) *b = Bucket{12345u, 2600u};
    std::srand(1);
    // 2600 is over 250 times the weight 10: no decay draw, the buckets stay.
    for (int i = 0; i < 50; ++i) add(*hk, 1, 10, 0);
    for (Bucket* b : buckets_of(*hk, v(1))) {
        EXPECT_EQ(b->finger_print, 12345u);
        EXPECT_EQ(b->count, 2600u);
    }
    EXPECT_EQ(count_of(*hk, v(1)), 0u);

    // At a ratio of 1 the decay wears the holder down and takes the bucket over.
    for (Bucket* b : buckets_of(*hk, v(2))) *b = Bucket{12345u, 30u};
    for (int i = 0; i < 40; ++i) add(*hk, 2, 10, 0);
    for (Bucket* b : buckets_of(*hk, v(2))) {
        EXPECT_EQ(b->finger_print, fnv1a_hash(v(2).bytes, v(2).len, 0));
    }
}

TEST_F(HeavyKeeper, DecayFollowsTheCallersGenerator) {
    // Key 0 meets its three buckets held by another fingerprint with count C,
    // with weight w. Row by row, in order, it draws r = rand() / 2147483647
    // and decays exactly when 1.17^(-C/w) > r; above a ratio of 250 it does
    // not draw at all. A decayed bucket goes to the key only for a weight
    // above what it holds, else it loses w. Every seed is replayed here from
    // the generator itself, draws counted by where the sequence stands after.
    struct row {
        uint32_t C, w;
    };
    const row table[] = {{1, 1},   {2, 1},   {3, 1},   {5, 1},   {10, 1},  {24, 1},   {26, 1},
                         {60, 1},  {250, 1}, {251, 1}, {4, 2},   {9, 2},   {12, 12},  {30, 7},
                         {500, 2}, {501, 2}, {3, 9},   {52, 10}, {600, 3}, {2600, 10}};
    const uint32_t fp = fnv1a_hash(v(0).bytes, v(0).len, 0);
    for (const row& c : table) {
        const double ratio = double(c.C) / double(c.w);
        const double p = std::pow(1.17, -ratio);
        int decayed = 0;
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::srand(seed);
            std::vector<Bucket> want;
            for (int j = 0; j < 3; ++j) {
                Bucket b{12345u, c.C};
                if (ratio <= 250.0 && p > double(std::rand()) / 2147483647.0) {
                    b = c.w > c.C ? Bucket{fp, c.w} : Bucket{12345u, c.C - c.w};
                    ++decayed;
                }
                want.push_back(b);
            }
            const int next_draw = std::rand();

            auto hk = heavy_keeper_with_data_new(1);
            for (Bucket* b : buckets_of(*hk, v(0))) *b = Bucket{12345u, c.C};
            std::srand(seed);
            add(*hk, 0, c.w, 0);
            EXPECT_EQ(std::rand(), next_draw) << "C " << c.C << " w " << c.w << " seed " << seed << ": draws made";
            const auto got = buckets_of(*hk, v(0));
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(got[size_t(j)]->finger_print, want[size_t(j)].finger_print)
                    << "C " << c.C << " w " << c.w << " seed " << seed << " row " << j;
                EXPECT_EQ(got[size_t(j)]->count, want[size_t(j)].count)
                    << "C " << c.C << " w " << c.w << " seed " << seed << " row " << j;
            }
        }
        if (p > 0.5) {
            EXPECT_GT(decayed, 0) << "C " << c.C << " w " << c.w << ": the seeds never decay";
        }
    }
}

TEST_F(HeavyKeeper, CountsSaturate) {
    auto hk = heavy_keeper_with_data_new(2);
    ASSERT_EQ(0, add(*hk, 0, 5, 0));
    for (Bucket* b : buckets_of(*hk, v(0))) b->count = 4294967290u;
    EXPECT_EQ(1, add(*hk, 0, 10, 3));
    for (Bucket* b : buckets_of(*hk, v(0))) EXPECT_EQ(b->count, 4294967295u);
    EXPECT_EQ(count_of(*hk, v(0)), 4294967294u);
    EXPECT_EQ(heavy_keeper_get_cardinality(*hk), 1u);

    // A newcomer whose estimate is the saturation value enters as a living member.
    for (Bucket* b : buckets_of(*hk, v(1))) *b = Bucket{fnv1a_hash(v(1).bytes, v(1).len, 0), 4294967290u};
    EXPECT_EQ(0, add(*hk, 1, 4294967295u, 1));
    EXPECT_EQ(count_of(*hk, v(1)), 4294967294u);
    EXPECT_EQ(heavy_keeper_get_cardinality(*hk), 2u);
    EXPECT_EQ(count_add(4294967295u, 1u), 4294967295u);
    EXPECT_EQ(count_add(4294967294u, 1u), 4294967295u);
    EXPECT_EQ(count_add(7u, 8u), 15u);
}

TEST_F(HeavyKeeper, ResetRevivesAndCopyIsIndependent) {
    auto hk = heavy_keeper_with_data_new(2);
    add(*hk, 0, 5, 0);
    add(*hk, 1, 6, 1);
    const stored_key* own = heavy_keeper_get_true_pst_tag(*hk, v(0));
    ASSERT_NE(own, nullptr);

    auto copy = heavy_keeper_copy(*hk);
    heavy_keeper_reset(*hk);
    EXPECT_EQ(heavy_keeper_get_cardinality(*hk), 0u);
    EXPECT_TRUE(all_buckets_zero(*hk));
    EXPECT_EQ(id_of(*hk, v(0)), -1);
    EXPECT_EQ(heavy_keeper_get_true_pst_tag(*hk, v(0)), nullptr);
    EXPECT_TRUE(heavy_keeper_query(*hk).empty());

    // The copy kept everything.
    EXPECT_EQ(heavy_keeper_get_cardinality(*copy), 2u);
    EXPECT_EQ(id_of(*copy, v(1)), 1);
    EXPECT_EQ(find_maxv_in_sketch(*copy, v(1)), 6u);

    // A former member returns in place under the offered id.
    EXPECT_EQ(0, add(*hk, 0, 2, 7));
    EXPECT_EQ(id_of(*hk, v(0)), 7);
    EXPECT_EQ(count_of(*hk, v(0)), 2u);
    EXPECT_EQ(heavy_keeper_get_true_pst_tag(*hk, v(0)), own);

    // A copy made after the reset carries only the living member.
    auto copy2 = heavy_keeper_copy(*hk);
    EXPECT_EQ(heavy_keeper_get_cardinality(*copy2), 1u);
    EXPECT_EQ(copy2->top_K_heap->heap.cur_size, 1);
    auto q = heavy_keeper_query(*copy2);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].cell_id, 7);
    EXPECT_NE(q[0].tag, own);
}

TEST(FindNextUnusedCellId, SkipsUsedIds) {
    // Fed as a merge feeds it: the position is kept for every id taken.
    auto sequence = [](const std::vector<int>& used, int n) {
        std::vector<int> out;
        int last = -1, pos = 0;
        for (int i = 0; i < n; ++i) {
            last = find_next_unused_cell_id(used.data(), int(used.size()), last, &pos);
            out.push_back(last);
        }
        return out;
    };
    EXPECT_EQ(sequence({}, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sequence({1, 2, 5}, 5), (std::vector<int>{0, 3, 4, 6, 7}));
    EXPECT_EQ(sequence({0, 1, 2}, 2), (std::vector<int>{3, 4}));
    EXPECT_EQ(sequence({3}, 5), (std::vector<int>{0, 1, 2, 4, 5}));

    // Asked again without taking the id, it answers the same.
    const int used[] = {0, 2};
    int pos = 0;
    EXPECT_EQ(1, find_next_unused_cell_id(used, 2, -1, &pos));
    int pos2 = 0;
    EXPECT_EQ(1, find_next_unused_cell_id(used, 2, -1, &pos2));
    // Past the largest id the answer is never at or below the last one.
    pos = 0;
    EXPECT_EQ(6, find_next_unused_cell_id(used, 2, 5, &pos));
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(6, find_next_unused_cell_id(used, 2, 5, &pos));
}

class HeavyKeeperMerge : public HeavyKeeper {
protected:
    std::vector<int> popped{-9}, src_ids{-9}, dest_ids{-9};
    int merge(heavy_keeper& dest, const heavy_keeper& src) {
        return heavy_keeper_merge_recording_id_details(dest, src, popped, src_ids, dest_ids);
    }
};

TEST_F(HeavyKeeperMerge, BucketsKeepTheLargerCountAndTiesStayWithDest) {
    struct row {
        Bucket dest, src, want;
    };
    const row table[] = {
        {{1, 5}, {2, 5}, {1, 5}},  // a tie stays with dest
        {{1, 5}, {2, 6}, {2, 6}},
        {{1, 6}, {2, 5}, {1, 6}},
        {{1, 0}, {2, 0}, {1, 0}},
        {{0, 0}, {2, 3}, {2, 3}},
        {{2, 3}, {0, 0}, {2, 3}},
        {{1, 5}, {1, 6}, {1, 11}},  // one fingerprint: the counts add, saturating
        {{1, 4294967290u}, {1, 10}, {1, 4294967295u}},
    };
    for (const row& r : table) {
        auto dest = heavy_keeper_with_data_new(2);
        auto src = heavy_keeper_with_data_new(2);
        dest->sketch[7] = r.dest;
        src->sketch[7] = r.src;
        ASSERT_EQ(0, merge(*dest, *src));
        EXPECT_EQ(dest->sketch[7].finger_print, r.want.finger_print) << r.dest.count << " against " << r.src.count;
        EXPECT_EQ(dest->sketch[7].count, r.want.count) << r.dest.count << " against " << r.src.count;
    }
}

TEST_F(HeavyKeeperMerge, DifferentShapesDoNotMerge) {
    auto dest = heavy_keeper_with_data_new(2);
    auto src = heavy_keeper_with_data_new(3);
    add(*dest, 0, 5, 0);
    add(*src, 1, 5, 4);
    EXPECT_EQ(-1, merge(*dest, *src));
    EXPECT_EQ(popped, std::vector<int>{-9});
    EXPECT_EQ(src_ids, std::vector<int>{-9});
    EXPECT_EQ(heavy_keeper_get_cardinality(*dest), 1u);
    EXPECT_EQ(id_of(*dest, v(1)), -1);
    EXPECT_EQ(find_maxv_in_sketch(*dest, v(1)), 0u);
    EXPECT_EQ(heavy_keeper_get_cardinality(*src), 1u);
}

TEST_F(HeavyKeeperMerge, IntoAFreshSketch) {
    auto dest = heavy_keeper_with_data_new(4);
    auto src = heavy_keeper_with_data_new(4);
    add(*src, 0, 10, 7);  // X
    add(*src, 1, 4, 9);   // Y
    EXPECT_EQ(0, merge(*dest, *src));
    EXPECT_EQ(src_ids, (std::vector<int>{7, 9}));
    EXPECT_EQ(dest_ids, (std::vector<int>{0, 1}));
    EXPECT_TRUE(popped.empty());
    EXPECT_EQ(id_of(*dest, v(0)), 0);
    EXPECT_EQ(id_of(*dest, v(1)), 1);
    EXPECT_EQ(count_of(*dest, v(0)), 10u);
    EXPECT_EQ(count_of(*dest, v(1)), 4u);
    // The source is untouched.
    EXPECT_EQ(id_of(*src, v(0)), 7);
}

TEST_F(HeavyKeeperMerge, SharedMembersAndEvictions) {
    auto dest = heavy_keeper_with_data_new(3);
    auto src = heavy_keeper_with_data_new(3);
    add(*dest, 0, 6, 0);  // A, also in src
    add(*dest, 1, 5, 2);  // B
    add(*dest, 2, 7, 4);  // C
    add(*src, 0, 4, 1);   // A
    add(*src, 3, 50, 0);  // D: evicts the smallest dest member, B
    add(*src, 4, 2, 2);   // E: refused, below the minimum
    EXPECT_EQ(0, merge(*dest, *src));
    // D first (highest count), then A, then E (refused, no pair).
    EXPECT_EQ(src_ids, (std::vector<int>{0, 1}));
    EXPECT_EQ(dest_ids, (std::vector<int>{1, 0})) << "D takes the lowest unused id";
    EXPECT_EQ(popped, std::vector<int>{2});
    EXPECT_EQ(count_of(*dest, v(0)), 10u) << "merged buckets' estimate";
    EXPECT_EQ(id_of(*dest, v(1)), -1);
    EXPECT_EQ(id_of(*dest, v(3)), 1);
    EXPECT_EQ(id_of(*dest, v(4)), -1);
    EXPECT_EQ(heavy_keeper_get_cardinality(*dest), 3u);
}

TEST_F(HeavyKeeperMerge, MembersWithoutCell) {
    // A member can be held without a cell (id -1): from a src it brings no
    // pair but gets a dest id like any newcomer; in dest it is given an id
    // when a src member with values meets it.
    auto dest = heavy_keeper_with_data_new(3);
    auto src = heavy_keeper_with_data_new(3);
    add(*dest, 0, 6, 0);
    add(*dest, 1, 5, 1);
    ASSERT_TRUE(heavy_keeper_set_cell_id(*dest, v(1), -1));
    add(*src, 1, 4, 3);  // meets dest's cell-less member
    add(*src, 2, 3, 0);
    ASSERT_TRUE(heavy_keeper_set_cell_id(*src, v(2), -1));
    EXPECT_EQ(0, merge(*dest, *src));
    EXPECT_EQ(src_ids, std::vector<int>{3});
    EXPECT_EQ(dest_ids, std::vector<int>{1});
    EXPECT_EQ(id_of(*dest, v(1)), 1);
    EXPECT_EQ(id_of(*dest, v(2)), 2) << "the lowest id dest does not use";
    EXPECT_EQ(count_of(*dest, v(2)), 3u);
    EXPECT_TRUE(popped.empty());
}

}  // namespace

namespace {

// Every living member's entry holds the hashes of its own key.
void expect_members_carry_their_hashes(const heavy_keeper& hk) {
    for (const sorted_set_member& m : heavy_keeper_query(hk)) {
        const tag_key_view t = m.tag->view();
        const heap_entry* e = sorted_set_find_entry(*hk.top_K_heap, t);
        ASSERT_NE(e, nullptr);
        for (uint32_t seed = 0; seed < 3; ++seed) {
            EXPECT_EQ(e->value.hashes.h[seed], fnv1a_hash(t.bytes, t.len, seed)) << "seed " << seed;
            EXPECT_EQ(m.hashes.h[seed], e->value.hashes.h[seed]);
        }
    }
}

}  // namespace

// Members enter through updates (with and without weight), merges and copies,
// each handing the set hashes it already computed; all must be the key's own.
TEST_F(HeavyKeeperMerge, MembersCarryTheHashesOfTheirKeys) {
    auto dest = heavy_keeper_with_data_new(3);
    auto src = heavy_keeper_with_data_new(3);
    add(*dest, 0, 6, 0);
    add(*dest, 1, 0, 1);  // weight 0: a free place
    add(*dest, 2, 7, 2);
    add(*src, 0, 4, 1);
    add(*src, 3, 50, 0);  // evicts a dest member in the merge
    add(*src, 5, 9, 2);
    expect_members_carry_their_hashes(*dest);
    expect_members_carry_their_hashes(*src);
    ASSERT_EQ(0, merge(*dest, *src));
    expect_members_carry_their_hashes(*dest);
    add(*dest, 6, 1000, 5);  // a newcomer after the merge
    expect_members_carry_their_hashes(*dest);
    auto copy = heavy_keeper_copy(*dest);
    expect_members_carry_their_hashes(*copy);
    EXPECT_EQ(heavy_keeper_get_cardinality(*copy), 3u);
}
