// The set of free cell ids of an exhausted top-K cube, against a std::set.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tags/free_id_set.h"

using tx::free_id_set;

namespace {

int32_t smallest_of(const std::set<int32_t>& free) { return free.empty() ? -1 : *free.begin(); }

// Sizes at the edges of one, two, three and four levels of words.
TEST(FreeIdSet, SmallestFreeIdAgainstASet) {
    for (int32_t n : {1, 2, 63, 64, 65, 4095, 4096, 4097, 262144, 262145}) {
        SCOPED_TRACE(n);
        free_id_set s;
        s.fill(n);
        std::set<int32_t> model;
        for (int32_t i = 0; i < n; ++i) model.insert(i);
        EXPECT_EQ(s.smallest(), 0);
        std::mt19937 rng{uint32_t(n)};
        // Mostly taking the smallest (as newcomers do), giving back random
        // ids, and now and then taking one from anywhere; ids outside the
        // range are ignored.
        for (int step = 0; step < 20000; ++step) {
            const uint32_t what = rng() % 8;
            const int32_t any = int32_t(rng() % uint32_t(n + 2)) - 1;
            if (what < 4) {
                const int32_t id = s.smallest();
                s.take(id);
                model.erase(id);
            } else if (what < 7) {
                s.give(any);
                if (any >= 0 && any < n) model.insert(any);
            } else {
                s.take(any);
                model.erase(any);
            }
            ASSERT_EQ(s.smallest(), smallest_of(model)) << "step " << step;
            ASSERT_EQ(s.is_free(any), model.count(any) == 1) << "step " << step;
        }
        // Everything taken, then one id given back at the far end.
        for (int32_t i = 0; i < n; ++i) s.take(i);
        EXPECT_EQ(s.smallest(), -1);
        s.give(n - 1);
        EXPECT_EQ(s.smallest(), n - 1);
    }
}

TEST(FreeIdSet, RefillForgetsEverything) {
    free_id_set s;
    s.fill(5000);
    for (int32_t i = 0; i < 4500; ++i) s.take(i);
    EXPECT_EQ(s.smallest(), 4500);
    // Smaller, then the old size again: all free each time.
    s.fill(70);
    EXPECT_EQ(s.size(), 70);
    EXPECT_EQ(s.smallest(), 0);
    for (int32_t i = 0; i < 70; ++i) s.take(i);
    EXPECT_EQ(s.smallest(), -1);
    s.give(4800);  // outside the set now
    EXPECT_EQ(s.smallest(), -1);
    s.fill(5000);
    for (int32_t i = 0; i < 4999; ++i) s.take(i);
    EXPECT_EQ(s.smallest(), 4999);
    s.fill(0);
    EXPECT_EQ(s.smallest(), -1);
    EXPECT_FALSE(s.is_free(0));
}

}  // namespace
