/*
 * Checks the store of earlier counter values, kept per cell identity and counter name, and the tag
 * list copy with its comparison. An identity matches only when cube id, cube version, key bytes
 * and key length agree, and a second add under the same identity and name replaces the value.
 * Copies must compare equal to their source under the NaN rule passed in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

#include "exporter/counter_history.h"
#include "utils/tag_array.h"
#include "test_util.h"

using test::dbl_tag;

TEST(CounterHistory, RemembersPerCellIdentityAndName) {
    // Identities differ in one part each from a: cube id, cube version, key
    // bytes (with the same hash: the bytes decide), the key's length.
    const tx::cell_identity a{0, 0, "a1", 7};
    const tx::cell_identity cases[] = {{1, 0, "a1", 7}, {0, 1, "a1", 7}, {0, 0, "a2", 7}, {0, 0, "a", 7}, {0, 0, "", 7}};
    tx::counter_history h;
    EXPECT_EQ(h.find(a, "bytes"), nullptr);
    h.add(a, "bytes", 5);
    h.add(a, "pkts", 7);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Looked up before its own add, each identity must miss although those before it are
        // stored.
        EXPECT_EQ(h.find(cases[i], "bytes"), nullptr) << i;
        h.add(cases[i], "bytes", 100 + int64_t(i));
    }
    h.add(a, "bytes", 6);  // overwrites
    ASSERT_NE(h.find(a, "bytes"), nullptr);
    EXPECT_EQ(*h.find(a, "bytes"), 6);
    EXPECT_EQ(*h.find(a, "pkts"), 7);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_NE(h.find(cases[i], "bytes"), nullptr) << i;
        EXPECT_EQ(*h.find(cases[i], "bytes"), 100 + int64_t(i)) << i;
        EXPECT_EQ(h.find(cases[i], "pkts"), nullptr) << i;
    }
    // The key is borrowed: an identity over other memory with equal bytes finds the entry.
    const std::string bytes = "a1";
    EXPECT_EQ(*h.find({0, 0, bytes, 7}, "bytes"), 6);
    // Counts identities, not names: bytes and pkts of a are one cell, so 1 + 5.
    EXPECT_EQ(h.n_cells(), 1 + std::size(cases));
}

TEST(CounterHistory, TagListCopiesCompareEqualToTheirSource) {
    using tx::tag_lists_equal;
    constexpr auto kNan = tx::tag_nan_rule::nan_equals_nan;
    // NaN differs from itself under ==, so only the rule kNan lets these lists match.
    const tallix_tag tags[] = {dbl_tag("x", std::nan("")), dbl_tag("z", -0.0)};
    tx::tag_list_copy copy(tags, 2);
    const tallix_tag_list source{const_cast<tallix_tag*>(tags), 2};
    EXPECT_TRUE(tag_lists_equal(copy.list(), source, kNan));

    const tallix_tag other[] = {dbl_tag("x", 1.0), dbl_tag("z", -0.0)};
    EXPECT_FALSE(tag_lists_equal(copy.list(), {const_cast<tallix_tag*>(other), 2}, kNan));
    EXPECT_FALSE(tag_lists_equal(copy.list(), {const_cast<tallix_tag*>(tags), 1}, kNan));

    tx::tag_list_copy empty(nullptr, 0);
    EXPECT_EQ(empty.list().tag, nullptr);
    EXPECT_TRUE(tag_lists_equal(empty.list(), {nullptr, 0}, kNan));
}
