// Recording into cells that already exist, and reading them, allocates nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_util.h"

using test::dbl_tag;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

struct ZeroAlloc : ::testing::Test {
    instance_ptr t = make_instance();
    int cube = -1, hits = -1, bytes = -1;
    const std::string long_value = std::string(5000, 'q');  // beyond the initial key buffer
    std::vector<std::vector<tallix_tag>> cells;

    void SetUp() override {
        tallix_tag shared = str_tag("service", "api");
        cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
        hits = tallix_register_counter(t.get(), "hits");
        bytes = tallix_register_counter(t.get(), "bytes");
        for (int i = 0; i < 3000; ++i)
            cells.push_back({int_tag("code", 200 + i % 7), str_tag("path", i % 2 ? "/a" : "/b"), dbl_tag("i", i)});
        cells.push_back({str_tag("long", long_value.c_str())});
        cells.push_back({});
        // Recording warms the instance's key buffer, reading the thread's.
        for (auto& c : cells) {
            ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, c.data(), c.size(), 1), TX_OK);
            ASSERT_EQ(tallix_counter_set(t.get(), cube, bytes, c.data(), c.size(), 1), TX_OK);
            tallix_tag_list list = {c.data(), c.size()};
            int64_t v = 0;
            ASSERT_EQ(tallix_counter_get(t.get(), cube, hits, &list, &v), TX_OK);
        }
    }

    // Records into and reads every cell; returns the allocations made.
    long record_all(int rounds) {
        alloc_hooks::arm();
        for (int r = 0; r < rounds; ++r) {
            for (auto& c : cells) {
                EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, c.data(), c.size(), 2), TX_OK);
                EXPECT_EQ(tallix_counter_set(t.get(), cube, bytes, c.data(), c.size(), r), TX_OK);
                tallix_tag_list list = {c.data(), c.size()};
                int64_t v = 0;
                EXPECT_EQ(tallix_counter_get(t.get(), cube, hits, &list, &v), TX_OK);
            }
        }
        return alloc_hooks::disarm();
    }
};

}  // namespace

TEST_F(ZeroAlloc, RecordingIntoExistingCells) {
    EXPECT_EQ(record_all(3), 0);
    tallix_tag_list list = {cells[0].data(), cells[0].size()};
    int64_t v = 0;
    ASSERT_EQ(tallix_counter_get(t.get(), cube, hits, &list, &v), TX_OK);
    EXPECT_EQ(v, 1 + 3 * 2);

    // The counting sees allocations at all: a new cell copies its key.
    tallix_tag fresh = str_tag("path", "/new");
    alloc_hooks::arm();
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &fresh, 1, 1), TX_OK);
    EXPECT_GT(alloc_hooks::disarm(), 0);
}

TEST_F(ZeroAlloc, RefillingTheSameCellsAfterAReset) {
    // A reset keeps entries, keys, tables and containers for the cells that come back.
    tallix_reset(t.get());
    EXPECT_EQ(record_all(1), 0);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), int(cells.size()));
}

TEST(ZeroAllocAtCapacity, ExistingCellsOfAFullContainer) {
    // 1024 cells fill a container exactly: their cell ids are all below its
    // capacity, so recording into them must not grow it.
    instance_ptr t = make_instance();
    tallix_tag shared = str_tag("service", "api");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hits = tallix_register_counter(t.get(), "hits");
    const int bytes = tallix_register_counter(t.get(), "bytes");
    const int later = tallix_register_counter(t.get(), "later");
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        ASSERT_EQ(tallix_counter_set(t.get(), cube, bytes, &cell, 1, 1), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 1), TX_OK);
        if (i == 0) {
            ASSERT_EQ(tallix_counter_incrby(t.get(), cube, later, &cell, 1, 1), TX_OK);
        }
    }
    alloc_hooks::arm();
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        EXPECT_EQ(tallix_counter_set(t.get(), cube, bytes, &cell, 1, 2), TX_OK);
        EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 2), TX_OK);
        // A first value of another counter in a cell that exists.
        if (i > 0) {
            EXPECT_EQ(tallix_counter_set(t.get(), cube, later, &cell, 1, 3), TX_OK);
        }
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);
}

TEST(ZeroAllocAtCapacity, MembersOfAFullTopKCube) {
    // 1024 members take cell ids 0 to 1023, all below the containers' capacity.
    instance_ptr t = make_instance();
    tallix_tag shared = str_tag("service", "top");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, 1024);
    const int hits = tallix_register_counter(t.get(), "hits");
    const int bytes = tallix_register_counter(t.get(), "bytes");
    ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), cube, hits), TX_OK);
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        ASSERT_EQ(tallix_counter_set(t.get(), cube, bytes, &cell, 1, 1), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 10), TX_OK);
    }
    alloc_hooks::arm();
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 1), TX_OK);
        EXPECT_EQ(tallix_counter_set(t.get(), cube, bytes, &cell, 1, 2), TX_OK);
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);
}

TEST(ZeroAllocAtCapacity, MembersRecordedByThePrimaryCounterOnly) {
    // The members take ids 0 to 1023, so the next id offered to a newcomer,
    // 1024, is beyond the cell table and the containers: recording into the
    // members must not make room for it.
    instance_ptr t = make_instance();
    tallix_tag shared = str_tag("service", "top");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_TOPK, 1024);
    const int hits = tallix_register_counter(t.get(), "hits");
    ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), cube, hits), TX_OK);
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 1), TX_OK);
    }
    alloc_hooks::arm();
    for (int i = 0; i < 1024; ++i) {
        tallix_tag cell = int_tag("cell", i);
        EXPECT_EQ(tallix_counter_incrby(t.get(), cube, hits, &cell, 1, 1), TX_OK);
    }
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    EXPECT_EQ(tallix_get_used_sampling(t.get(), cube), 1024);
}
