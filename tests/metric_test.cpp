/*
 * Tests the metric container, mainly through counters, whose cells are reached by an integer id
 * used as an array index. Two sizes are followed throughout: max_n_array_item, the allocated
 * slots, and n_array_item, one more than the highest id written since the start or the last reset.
 * Writing may grow the array, while reading and deleting must not. The later tests cover how fork,
 * copy and merge carry settings and values from one metric to another without sharing state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "metrics/metric.h"

using namespace tx;

TEST(MetricContainer, CapacityDoublesFrom1024) {
    struct Case {
        int32_t cell;
        size_t capacity;
    };
    // 1023 is the last id that fits the first 1024 slots and 1024 the first that does not. 5000
    // needs three doublings at once: 2048, 4096, 8192.
    for (Case c : {Case{0, 1024}, Case{1023, 1024}, Case{1024, 2048}, Case{5000, 8192}}) {
        auto m = metric_counter_new("c");
        EXPECT_EQ(m->max_n_array_item, 1024u);
        metric_counter_incrby(*m, c.cell, 1);
        EXPECT_EQ(m->max_n_array_item, c.capacity) << c.cell;
        EXPECT_EQ(m->n_array_item, size_t(c.cell) + 1);
    }
}

TEST(MetricContainer, GrowingKeepsValues) {
    auto m = metric_counter_new("c");
    for (int32_t i = 0; i < 1024; ++i) metric_counter_set(*m, i, i * 3);
    // Id 3000 takes the array from 1024 to 4096 slots, so the 1024 cells written before have to
    // survive the move.
    metric_counter_set(*m, 3000, -1);
    for (int32_t i = 0; i < 1024; ++i) {
        int64_t v = 0;
        ASSERT_EQ(metric_counter_get(*m, i, &v), 0);
        ASSERT_EQ(v, i * 3);
    }
    int64_t v = 0;
    // This slot lies inside the grown array and below the highest id but was never written, so it
    // must read as empty, not as leftover memory.
    EXPECT_EQ(metric_counter_get(*m, 2999, &v), -1);
}

TEST(MetricContainer, LookupsOutsideNeverGrow) {
    auto m = metric_counter_new("c");
    metric_counter_incrby(*m, 2, 1);
    // Negative ids, ids past the capacity, and 3, which is within the allocated slots but just
    // beyond the highest id written.
    for (int32_t id : {-1, std::numeric_limits<int32_t>::min(), 1024, 1 << 30, 3}) {
        EXPECT_EQ(metric_find_one_cell(*m, id), nullptr) << id;
        // The preset 77 shows that a failed get still stores 0 in the output.
        int64_t v = 77;
        EXPECT_EQ(metric_counter_get(*m, id, &v), -1);
        EXPECT_EQ(v, 0);
        metric_delete_cell(*m, id);  // nothing to delete
    }
    EXPECT_EQ(m->max_n_array_item, 1024u);
    EXPECT_EQ(m->n_array_item, 3u);
}

TEST(Counter, IncrementSetAndWrap) {
    auto m = metric_counter_new("c");
    int64_t v = 0;
    // An increment on a cell without a value creates it and counts from 0.
    metric_counter_incrby(*m, 0, 5);
    metric_counter_incrby(*m, 1, -5);
    metric_counter_incrby(*m, 0, 5);
    ASSERT_EQ(metric_counter_get(*m, 0, &v), 0);
    EXPECT_EQ(v, 10);
    ASSERT_EQ(metric_counter_get(*m, 1, &v), 0);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(metric_counter_set(*m, 1, -3), 0);
    metric_counter_get(*m, 1, &v);
    EXPECT_EQ(v, -3);

    // Increments and merges wrap around in two's complement.
    metric_counter_set(*m, 2, std::numeric_limits<int64_t>::max());
    metric_counter_incrby(*m, 2, 1);
    metric_counter_get(*m, 2, &v);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());

    // The fork starts without cells. Cell 3 is given a value on both sides so that the merge adds
    // them, maximum plus 1, instead of copying.
    auto src = metric_fork(*m);
    metric_counter_set(*m, 3, std::numeric_limits<int64_t>::max());
    metric_counter_set(*src, 3, 1);
    EXPECT_EQ(metric_merge_or_copy_cell(*m, *src, 3, 3), 0);
    metric_counter_get(*m, 3, &v);
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
}

TEST(MetricContainer, DeleteResetAndCellIds) {
    auto m = metric_counter_new("c");
    EXPECT_TRUE(metric_get_cell_ids(*m).empty());
    for (int32_t id : {4, 0, 9}) metric_counter_incrby(*m, id, 1);
    // Ids come back in ascending order whatever the order of writing.
    EXPECT_EQ(metric_get_cell_ids(*m), (std::vector<int32_t>{0, 4, 9}));

    metric_delete_cell(*m, 9);
    EXPECT_EQ(metric_get_cell_ids(*m), (std::vector<int32_t>{0, 4}));
    // Deleting the highest cell does not lower n_array_item; it stays at 9 + 1.
    EXPECT_EQ(m->n_array_item, 10u);
    metric_delete_cell(*m, 0);
    metric_delete_cell(*m, 4);
    EXPECT_TRUE(metric_get_cell_ids(*m).empty());  // entries below n_array_item are all empty

    metric_counter_incrby(*m, 2000, 1);
    metric_reset(*m);
    EXPECT_TRUE(metric_get_cell_ids(*m).empty());
    EXPECT_EQ(m->n_array_item, 0u);
    // Reset empties the cells and the count but keeps the 2048 slots already allocated, along with
    // name and type.
    EXPECT_EQ(m->max_n_array_item, 2048u);
    EXPECT_EQ(metric_find_one_cell(*m, 2000), nullptr);
    EXPECT_STREQ(metric_get_name(*m), "c");
    EXPECT_EQ(metric_get_type(*m), METRIC_TYPE_COUNTER);
    // A reset cell starts again from 0.
    metric_counter_incrby(*m, 2000, 4);
    int64_t v = 0;
    metric_counter_get(*m, 2000, &v);
    EXPECT_EQ(v, 4);
}

TEST(MetricContainer, ForkIsEmptyAndIndependent) {
    auto hll = metric_new("uniq", METRIC_TYPE_HLL, construct_parameters(METRIC_TYPE_HLL, 0x10C));
    hll->info.id = 5;
    EXPECT_EQ(hll->info.paras->hll.precision, 0x0C);  // the low 8 bits
    auto fork = metric_fork(*hll);
    EXPECT_EQ(fork->info.id, 5);
    EXPECT_EQ(metric_get_type(*fork), METRIC_TYPE_HLL);
    // The scheme is one shared table entry per type, whereas the parameters must be a separate
    // object: the changes made to the fork below may not reach the original.
    EXPECT_EQ(fork->scheme, &g_metric_scheme_table[METRIC_TYPE_HLL]);
    EXPECT_NE(fork->info.paras.get(), hll->info.paras.get());
    fork->info.paras->hll.precision = 4;
    fork->info.name = "other";
    EXPECT_EQ(hll->info.paras->hll.precision, 12);
    EXPECT_STREQ(metric_get_name(*hll), "uniq");

    auto c = metric_counter_new("c");
    metric_counter_incrby(*c, 3000, 2);
    auto cf = metric_fork(*c);
    // Counters carry no parameters, so a fork has to cope with a null pointer here. It takes over
    // the capacity of 4096 but none of the cells.
    EXPECT_EQ(cf->info.paras, nullptr);
    EXPECT_EQ(cf->max_n_array_item, 4096u);
    EXPECT_EQ(cf->n_array_item, 0u);
    EXPECT_TRUE(metric_get_cell_ids(*cf).empty());

    auto h = metric_new("lat", METRIC_TYPE_HISTOGRAM, construct_parameters(METRIC_TYPE_HISTOGRAM, 1, 1000, 3));
    EXPECT_EQ(h->info.paras->hdr.lowest_trackable_value, 1);
    EXPECT_EQ(h->info.paras->hdr.highest_trackable_value, 1000);
    EXPECT_EQ(h->info.paras->hdr.significant_figures, 3);
}

TEST(MetricContainer, CopyAndMergeOrCopyCell) {
    auto a = metric_counter_new("c");
    metric_counter_set(*a, 1, 11);
    metric_counter_set(*a, 1500, 22);
    // Leaves an empty slot at 1500 while n_array_item stays 1501. The copy must repeat that count
    // without giving the slot a value.
    metric_delete_cell(*a, 1500);
    metric_counter_set(*a, 7, 33);

    auto copy = metric_copy(*a);
    EXPECT_EQ(metric_get_cell_ids(*copy), (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(copy->n_array_item, a->n_array_item);
    // Raises cell 1 of the source to 111; the copy, made earlier, must still hold 11.
    metric_counter_incrby(*a, 1, 100);
    int64_t v = 0;
    metric_counter_get(*copy, 1, &v);
    EXPECT_EQ(v, 11);

    auto dest = metric_fork(*a);
    EXPECT_EQ(metric_merge_or_copy_cell(*dest, *a, 0, 5), 1);  // src cell without a value
    EXPECT_EQ(metric_find_one_cell(*dest, 0), nullptr);
    EXPECT_EQ(metric_merge_or_copy_cell(*dest, *a, 3000, 7), 0);  // dest cell built as a copy
    metric_counter_get(*dest, 3000, &v);
    EXPECT_EQ(v, 33);
    // Destination cell 3000 already holds 33, so source cell 1 is added to it: 33 + 111 = 144.
    EXPECT_EQ(metric_merge_or_copy_cell(*dest, *a, 3000, 1), 0);  // then folded
    metric_counter_get(*dest, 3000, &v);
    EXPECT_EQ(v, 144);
}

TEST(MetricContainer, BlobsOnlyForCellsWithValues) {
    auto m = metric_counter_new("c");
    metric_counter_incrby(*m, 0, 1);
    // Deliberately wrong starting values, never dereferenced, which prove that the call itself
    // sets the pointer to null and the size to 0.
    char* blob = reinterpret_cast<char*>(1);
    size_t size = 9;
    metric_get_plain_blob(*m, 0, &blob, &size);  // counters have no text form
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
    metric_get_plain_blob(*m, 5, &blob, &size);
    EXPECT_EQ(blob, nullptr);
}
