// A stored tag key keeps its length, tag count and layout length in 32 bits.
// Tag lists whose key would not fit are refused by every call that builds a
// key, before anything is allocated, and leave the instance as it was; the
// readers of a stored key stay within what its layout describes.
//
// The tags of an oversized list all point at one 64 KiB string, so the test
// holds 64 KiB and the tag array while the key it describes is beyond 4 GiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "tags/my_ut_hash.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::str_tag;

namespace {

const std::string& long_string() {
    static const std::string s(size_t{1} << 16, 'x');
    return s;
}

// n tags with an empty name and the 64 KiB string as value, then `tail`.
std::vector<tallix_tag> long_tags(size_t n, std::vector<tallix_tag> tail = {}) {
    std::vector<tallix_tag> tags(n, str_tag("", long_string().c_str()));
    tags.insert(tags.end(), tail.begin(), tail.end());
    return tags;
}

// 65,537 tags of 64 KiB: a key of 2^32 + 64 KiB bytes, which a 32-bit length
// would take for 64 KiB.
const std::vector<tallix_tag>& oversized() {
    static const std::vector<tallix_tag> tags = long_tags(65537);
    return tags;
}

}  // namespace

TEST(TagKeyLimits, LengthAndCountBoundaries) {
    const char* s = long_string().c_str();
    // 65,535 values of 2^16 bytes and one of 2^16 - 1: exactly 2^32 - 1 bytes.
    std::vector<tallix_tag> fits = long_tags(65535, {str_tag("", s + 1)});
    EXPECT_TRUE(tx::tags_are_valid_key(fits.data(), fits.size()));
    // One byte more, in the name or in the value, or 8 more in an integer.
    std::vector<tallix_tag> by_name = fits, by_value = fits, by_int = fits;
    by_name.back().key = "k";
    by_value.back().value_str = s;
    by_int.push_back(int_tag("", 0));
    EXPECT_FALSE(tx::tags_are_valid_key(by_name.data(), by_name.size()));
    EXPECT_FALSE(tx::tags_are_valid_key(by_value.data(), by_value.size()));
    EXPECT_FALSE(tx::tags_are_valid_key(by_int.data(), by_int.size()));
    EXPECT_FALSE(tx::tags_are_valid_key(oversized().data(), oversized().size()));
    // A bad tag beyond the length limit is still a bad tag.
    std::vector<tallix_tag> bad = fits;
    bad.push_back(str_tag("k", nullptr));
    EXPECT_FALSE(tx::tags_are_valid_key(bad.data(), bad.size()));

    // Counts beyond kMaxKeyTags are refused before a tag is read: the array
    // below holds one tag.
    const tallix_tag one = str_tag("", "");
    EXPECT_TRUE(tx::tags_are_valid_key(&one, 1));
    EXPECT_FALSE(tx::tags_are_valid_key(&one, tx::kMaxKeyTags + 1));
    EXPECT_FALSE(tx::tags_are_valid_key(&one, SIZE_MAX));
    tx::compound_key_buffer buf;
    tx::tag_key_view v{};
    EXPECT_FALSE(buf.build_checked(&one, tx::kMaxKeyTags + 1, &v));
    EXPECT_FALSE(buf.build_checked(&one, SIZE_MAX, &v));
    EXPECT_THROW(buf.build(&one, SIZE_MAX), std::length_error);
    // The largest layout of kMaxKeyTags tags fits its 32-bit length.
    static_assert(tx::kMaxKeyTags * tx::kMaxLayoutBytesPerTag <= UINT32_MAX);
}

TEST(TagKeyLimits, EveryCallThatBuildsAKeyRefusesWithoutAllocating) {
    instance_ptr t = make_instance();
    const tallix_tag shared = str_tag("service", "api");
    const tallix_tag top = str_tag("service", "top");
    const int cube = tallix_create_cube(t.get(), &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int topk = tallix_create_cube(t.get(), &top, 1, SAMPLING_MODE_TOPK, 8);
    const int hits = tallix_register_counter(t.get(), "hits");
    const int users = tallix_register_hll(t.get(), "users", 10);
    const int lat = tallix_register_hist(t.get(), "lat", 1, 1000000, 2);
    ASSERT_EQ(tallix_cube_set_primary_metric(t.get(), topk, hits), TX_OK);
    // Cells with short keys and one with a key of 256 KiB, so that the
    // instance's key buffer is large when the oversized list comes.
    const std::vector<tallix_tag> big = long_tags(4), small = {int_tag("code", 200)};
    for (const std::vector<tallix_tag>* tags : {&big, &small}) {
        ASSERT_EQ(tallix_counter_incrby(t.get(), cube, hits, tags->data(), tags->size(), 3), TX_OK);
        ASSERT_EQ(tallix_hll_add(t.get(), cube, users, tags->data(), tags->size(), "u", 1), TX_OK);
        ASSERT_EQ(tallix_hist_record(t.get(), cube, lat, tags->data(), tags->size(), 42), TX_OK);
        ASSERT_EQ(tallix_counter_incrby(t.get(), topk, hits, tags->data(), tags->size(), 5), TX_OK);
    }
    tallix_tag_list big_list{const_cast<tallix_tag*>(big.data()), big.size()};
    int64_t v = 0;
    ASSERT_EQ(tallix_counter_get(t.get(), cube, hits, &big_list, &v), TX_OK);
    EXPECT_EQ(v, 3);

    const tallix_tag* over = oversized().data();
    const size_t n_over = oversized().size();
    const tallix_tag one = str_tag("", "");
    struct call {
        const char* what;
        std::function<int(const tallix_tag*, size_t)> run;  // the result, as a return code
    };
    tallix* inst = t.get();
    auto as_list = [](const tallix_tag* tags, size_t n) { return tallix_tag_list{const_cast<tallix_tag*>(tags), n}; };
    const call calls[] = {
        {"counter_incrby", [&](const tallix_tag* g, size_t n) { return tallix_counter_incrby(inst, cube, hits, g, n, 1); }},
        {"counter_incrby top-K", [&](const tallix_tag* g, size_t n) { return tallix_counter_incrby(inst, topk, hits, g, n, 1); }},
        {"counter_set", [&](const tallix_tag* g, size_t n) { return tallix_counter_set(inst, cube, hits, g, n, 9); }},
        {"counter_set top-K", [&](const tallix_tag* g, size_t n) { return tallix_counter_set(inst, topk, hits, g, n, 9); }},
        {"hll_add", [&](const tallix_tag* g, size_t n) { return tallix_hll_add(inst, cube, users, g, n, "u", 1); }},
        {"hll_add without key", [&](const tallix_tag* g, size_t n) { return tallix_hll_add(inst, cube, users, g, n, nullptr, 1); }},
        {"hist_record", [&](const tallix_tag* g, size_t n) { return tallix_hist_record(inst, cube, lat, g, n, 7); }},
        {"hist_record top-K", [&](const tallix_tag* g, size_t n) { return tallix_hist_record(inst, topk, lat, g, n, 7); }},
        {"cube_add", [&](const tallix_tag* g, size_t n) { return tallix_cube_add(inst, cube, g, n, 1); }},
        {"cube_add top-K", [&](const tallix_tag* g, size_t n) { return tallix_cube_add(inst, topk, g, n, 1); }},
        {"counter_get", [&](const tallix_tag* g, size_t n) {
             const tallix_tag_list l = as_list(g, n);
             int64_t value = 5;
             const int rc = tallix_counter_get(inst, cube, hits, &l, &value);
             return value == 0 ? rc : TX_ERR_FAILED;
         }},
        {"hll_get", [&](const tallix_tag* g, size_t n) {
             const tallix_tag_list l = as_list(g, n);
             double value = 0;
             return tallix_hll_get(inst, cube, users, &l, &value);
         }},
        {"hist_value_at_percentile", [&](const tallix_tag* g, size_t n) {
             const tallix_tag_list l = as_list(g, n);
             return int(tallix_hist_value_at_percentile(inst, cube, lat, &l, 50.0));
         }},
        {"hist_count_le_value", [&](const tallix_tag* g, size_t n) {
             const tallix_tag_list l = as_list(g, n);
             return int(tallix_hist_count_le_value(inst, cube, lat, &l, 100));
         }},
        {"get_serialized_blob", [&](const tallix_tag* g, size_t n) {
             const tallix_tag_list l = as_list(g, n);
             char* blob = reinterpret_cast<char*>(1);
             size_t size = 1;
             tallix_get_serialized_blob(inst, cube, users, &l, &blob, &size);
             return blob == nullptr && size == 0 ? TX_ERR_INVALID_TAG : TX_ERR_FAILED;
         }},
        {"create_cube", [&](const tallix_tag* g, size_t n) { return tallix_create_cube(inst, g, n, SAMPLING_MODE_COMPREHENSIVE, 0); }},
        {"create_cube, bad mode as well", [&](const tallix_tag* g, size_t n) {
             return tallix_create_cube(inst, g, n, static_cast<sampling_mode>(9), 0);
         }},
        {"find_cube", [&](const tallix_tag* g, size_t n) { return tallix_find_cube(inst, g, n); }},
        {"cube_info_init", [&](const tallix_tag* g, size_t n) {
             return tallix_cube_info_init(g, n, SAMPLING_MODE_COMPREHENSIVE, 0) == nullptr ? TX_ERR_INVALID_TAG : TX_OK;
         }},
        {"cube_new", [&](const tallix_tag* g, size_t n) {
             return tallix_cube_new(g, n, SAMPLING_MODE_TOPK, 4) == nullptr ? TX_ERR_INVALID_TAG : TX_OK;
         }},
        {"tag_hash_key_construct_with_tallix_tag", [&](const tallix_tag* g, size_t n) {
             return tag_hash_key_construct_with_tallix_tag(g, n) == nullptr ? TX_ERR_INVALID_TAG : TX_OK;
         }},
    };
    // The key beyond 4 GiB, and a count beyond the limit over an array of one tag.
    struct list {
        const char* what;
        const tallix_tag* tags;
        size_t n;
    };
    const list lists[] = {{"2^32 + 64 KiB bytes", over, n_over}, {"too many tags", &one, tx::kMaxKeyTags + 1}};
    const std::string before = test::snapshot_with_blobs(inst);
    for (const list& l : lists) {
        for (const call& c : calls) {
            SCOPED_TRACE(std::string(c.what) + ", " + l.what);
            const long long live = alloc_hooks::live_bytes();
            alloc_hooks::arm();
            const int rc = c.run(l.tags, l.n);
            const long allocations = alloc_hooks::disarm();
            const long long grown = alloc_hooks::live_bytes() - live;
            EXPECT_EQ(allocations, 0);
            EXPECT_EQ(grown, 0);
            EXPECT_EQ(rc, TX_ERR_INVALID_TAG);
        }
    }
    EXPECT_EQ(test::snapshot_with_blobs(inst), before);
    // The instance goes on as before.
    ASSERT_EQ(tallix_counter_incrby(inst, cube, hits, big.data(), big.size(), 1), TX_OK);
    ASSERT_EQ(tallix_counter_get(inst, cube, hits, &big_list, &v), TX_OK);
    EXPECT_EQ(v, 4);
}

TEST(TagKeyLimits, VarintsReadAtMostFiveBytes) {
    const uint8_t max[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xAA};
    uint32_t v = 0;
    EXPECT_EQ(tx::key_varint_read(max, &v), max + 5);
    EXPECT_EQ(v, UINT32_MAX);
    // Continuation bits that never end stop at the fifth byte.
    const uint8_t endless[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    EXPECT_EQ(tx::key_varint_read(endless, &v), endless + 5);
    EXPECT_EQ(v & 0x7F, 1u);
}

TEST(TagKeyLimits, ConversionRefusesALayoutThatLeavesTheBlock) {
    // The layout of {"ab": "cd", "n": 1}: string, name 2, value 2; integer, name 1.
    const tallix_tag tags[] = {str_tag("ab", "cd"), int_tag("n", 1)};
    struct Case {
        const char* what;
        size_t at;  // layout byte changed
        uint8_t to;
    };
    const Case cases[] = {
        {"unchanged", 0, 2},
        {"name longer than the key", 1, 0x7F},
        {"value beyond the key bytes", 2, 12},
        {"unknown type", 3, 9},
        {"lengths past the key by one", 4, 2},
        {"a key byte described by no tag", 4, 0},
        {"varint running off the layout", 4, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tag_hash_key* key = tag_hash_key_construct_with_tallix_tag(tags, 2);
        ASSERT_NE(key, nullptr);
        const tx::key_ref ref = key->key.ref();
        ASSERT_EQ(ref.layout_len(), 5u);
        auto* layout = const_cast<uint8_t*>(ref.layout());
        layout[c.at] = c.to;
        tallix_tag* out = reinterpret_cast<tallix_tag*>(1);
        size_t n = 9;
        tag_hash_key_convert_to_tallix_tag(key, &out, &n);
        if (c.at == 0) {
            ASSERT_EQ(n, 2u);
            tallix_tag_list a{const_cast<tallix_tag*>(tags), 2}, b{out, n};
            EXPECT_TRUE(tallix_tag_list_cmp(&a, &b));
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, 0u);
        }
        tallix_free_tag_array(out, n);
        tag_hash_key_free(key);
    }

    // A tag count beyond what the layout holds: refused before the tags are allocated.
    tag_hash_key* key = tag_hash_key_construct_with_tallix_tag(tags, 2);
    ASSERT_NE(key, nullptr);
    const tx::key_ref ref = key->key.ref();
    auto* count = const_cast<uint8_t*>(ref.bytes() + ref.len() + 1 + 4);
    ASSERT_EQ(*count, 2);
    *count = 0x7F;
    tallix_tag* out = nullptr;
    size_t n = 9;
    alloc_hooks::arm();
    tag_hash_key_convert_to_tallix_tag(key, &out, &n);
    EXPECT_EQ(alloc_hooks::disarm(), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    tag_hash_key_free(key);
}
