#include <gtest/gtest.h>

#include <cmath>

#include "exporter/counter_history.h"
#include "test_util.h"

using test::dbl_tag;

TEST(CounterHistory, RemembersPerCubeTagsTextAndName) {
    tx::counter_history h;
    EXPECT_EQ(h.find(0, "a:1,", "bytes"), nullptr);
    h.add(0, "a:1,", "bytes", 5);
    h.add(0, "a:1,", "pkts", 7);
    h.add(1, "a:1,", "bytes", 100);  // same text, other cube
    h.add(0, "", "bytes", 9);        // a cell without tags
    h.add(0, "a:1,", "bytes", 6);    // overwrites
    ASSERT_NE(h.find(0, "a:1,", "bytes"), nullptr);
    EXPECT_EQ(*h.find(0, "a:1,", "bytes"), 6);
    EXPECT_EQ(*h.find(0, "a:1,", "pkts"), 7);
    EXPECT_EQ(*h.find(1, "a:1,", "bytes"), 100);
    EXPECT_EQ(*h.find(0, "", "bytes"), 9);
    EXPECT_EQ(h.find(1, "a:1,", "pkts"), nullptr);
    EXPECT_EQ(h.find(0, "a:1", "bytes"), nullptr);  // the whole text is the key
    EXPECT_EQ(h.n_cells(), 3u);
}

TEST(CounterHistory, TagListCopiesCompareEqualToTheirSource) {
    const tallix_tag tags[] = {dbl_tag("x", std::nan("")), dbl_tag("z", -0.0)};
    tx::tag_list_copy copy(tags, 2);
    const tallix_tag_list source{const_cast<tallix_tag*>(tags), 2};
    EXPECT_TRUE(tx::same_tag_lists(copy.list(), source));

    const tallix_tag other[] = {dbl_tag("x", 1.0), dbl_tag("z", -0.0)};
    EXPECT_FALSE(tx::same_tag_lists(copy.list(), {const_cast<tallix_tag*>(other), 2}));
    EXPECT_FALSE(tx::same_tag_lists(copy.list(), {const_cast<tallix_tag*>(tags), 1}));

    tx::tag_list_copy empty(nullptr, 0);
    EXPECT_EQ(empty.list().tag, nullptr);
    EXPECT_TRUE(tx::same_tag_lists(empty.list(), {nullptr, 0}));
}
