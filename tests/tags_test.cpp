/*
 * Pins down how a list of tags becomes key bytes and a hash, how stored keys keep those bytes and
 * give the tags back, and how lists are compared and validated. Tags come from the test_util.h
 * builders, which keep only the pointers they are given, so the strings must outlive the tags. A
 * compound_key_buffer turns the tags into a view of bytes, length, hash and tag count, and
 * stored_key::make turns such a view into a key that stays usable after the buffer is built again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tags/my_ut_hash.h"
#include "test_util.h"

using namespace tx;
using test::dbl_tag;
using test::int_tag;
using test::str_tag;

namespace {

// Copies by length, so zero bytes inside integer and double values survive, and does so while buf
// is still alive.
std::string key_bytes(const std::vector<tallix_tag>& tags) {
    compound_key_buffer buf;
    tag_key_view v = buf.build(tags.data(), tags.size());
    return std::string(reinterpret_cast<const char*>(v.bytes), v.len);
}

}  // namespace

// The literal hashes fix the byte layout and both hash functions. hashv is held only against
// tag_key_hash, so no number is fixed for it here.
TEST(TagKey, KnownBytesAndHashes) {
    compound_key_buffer buf;
    tag_key_view empty = buf.build(nullptr, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.bytes), empty.len), "no tags");
    EXPECT_EQ(super_fast_hash(empty.bytes, empty.len), 0x1D8AE257u);
    EXPECT_EQ(empty.hashv, tag_key_hash(empty.bytes, empty.len));
    EXPECT_EQ(fnv1a_hash(empty.bytes, empty.len, 0), 0x1BB3C587u);
    EXPECT_EQ(fnv1a_hash(empty.bytes, empty.len, 1), 0xE82701B4u);

    tallix_tag port = int_tag("port", 443);
    tag_key_view v = buf.build(&port, 1);
    // A name without terminator, then the integer as eight bytes, lowest first: 443 is 0x01BB,
    // giving BB 01 and six zeros, 12 bytes in all.
    const uint8_t expected[] = {'p', 'o', 'r', 't', 0xBB, 0x01, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(v.len, sizeof(expected));
    EXPECT_EQ(0, std::memcmp(v.bytes, expected, sizeof(expected)));
    EXPECT_EQ(super_fast_hash(v.bytes, v.len), 0xEFDFE681u);
    EXPECT_EQ(v.hashv, tag_key_hash(v.bytes, v.len));
    EXPECT_EQ(fnv1a_hash(v.bytes, v.len, 0), 0xCCC6BBC2u);
}

TEST(TagKey, ThreeSeedFnvMatchesTheSingleSeedHash) {
    // The last input is 1004 bytes long, and its 0xFF bytes would expose a hash that widened bytes
    // as signed values.
    const std::string inputs[] = {"", "x", "no tags", std::string(1000, '\xff') + "tail"};
    for (const std::string& in : inputs) {
        const auto* b = reinterpret_cast<const uint8_t*>(in.data());
        const fnv1a_triple t = fnv1a_hash3(b, in.size());
        for (uint32_t seed = 0; seed < 3; ++seed)
            EXPECT_EQ(t.h[seed], fnv1a_hash(b, in.size(), seed)) << in.size() << " bytes, seed " << seed;
    }
}

TEST(TagKey, KeyBytesEqualSeesEveryByte) {
    // Every length up to past the inline limit, a difference at every position.
    for (size_t n = 0; n <= 40; ++n) {
        std::vector<uint8_t> a(n), b(n);
        // 37 is odd, so no two of these at most 40 bytes are equal modulo 256; comparing the wrong
        // positions would show.
        for (size_t i = 0; i < n; ++i) a[i] = b[i] = uint8_t(i * 37 + 1);
        EXPECT_TRUE(key_bytes_equal(a.data(), b.data(), n)) << n;
        for (size_t i = 0; i < n; ++i) {
            // Flips one bit, and the same step after the check restores it, so exactly one byte
            // differs in each round.
            b[i] ^= 0x80;
            EXPECT_FALSE(key_bytes_equal(a.data(), b.data(), n)) << n << " bytes, differing at " << i;
            b[i] ^= 0x80;
        }
    }
}

TEST(TagKey, LayoutRules) {
    // No separators and no type byte.
    EXPECT_EQ(key_bytes({str_tag("ab", "c")}), key_bytes({str_tag("a", "bc")}));
    // A real tag can yield the same bytes as the empty list, so the bytes alone do not tell the
    // two apart.
    EXPECT_EQ(key_bytes({str_tag("no ta", "gs")}), "no tags");
    // Integer 0 and double 0.0 are both eight zero bytes, whereas -0.0 has its sign bit set and
    // gets another key although it compares equal to 0.0.
    EXPECT_EQ(key_bytes({int_tag("x", 0)}), key_bytes({dbl_tag("x", 0.0)}));
    EXPECT_NE(key_bytes({dbl_tag("x", 0.0)}), key_bytes({dbl_tag("x", -0.0)}));
    EXPECT_EQ(key_bytes({str_tag("name", "")}), "name");
    EXPECT_EQ(key_bytes({str_tag("", ""), str_tag("", "")}), "");  // empty, yet not "no tags"
    // Order matters.
    EXPECT_NE(key_bytes({int_tag("a", 1), int_tag("b", 2)}), key_bytes({int_tag("b", 2), int_tag("a", 1)}));
    // Tags beyond 1024 bytes keep the same layout.
    std::string big(5000, 'v');
    // One byte of name and 5000 of value, then one of name and eight of integer: 5010.
    EXPECT_EQ(key_bytes({str_tag("k", big.c_str()), int_tag("n", 1)}).size(), 1 + 5000 + 1 + 8);
}

TEST(TagKey, StoredKeyRoundTripsTags) {
    std::string big(3000, 'z');
    std::vector<tallix_tag> tags = {int_tag("code", -7), dbl_tag("ratio", 0.25), str_tag("path", "/a/b"),
                                    str_tag("empty", ""), str_tag(big.c_str(), big.c_str())};
    tag_hash_key* key = tag_hash_key_construct_with_tallix_tag(tags.data(), tags.size());
    ASSERT_NE(key, nullptr);
    tallix_tag* out = nullptr;
    size_t n = 0;
    tag_hash_key_convert_to_tallix_tag(key, &out, &n);
    tallix_tag_list a{tags.data(), tags.size()}, b{out, n};
    EXPECT_TRUE(tallix_tag_list_cmp(&a, &b));

    stored_key copy = key->key.copy();
    EXPECT_EQ(copy.hashv(), key->key.hashv());
    EXPECT_TRUE(copy.equals(key->key));
    // The byte just past the key is readable and zero, outside the counted length.
    EXPECT_EQ(copy.bytes()[copy.len()], 0);
    tallixtag_list_free(out, n);
    tag_hash_key_free(key);
    tag_hash_key_free(nullptr);

    // Many tags: the tag count and the layout length take more than one
    // varint byte. A key made again from a stored key's view (its layout) is
    // the same block.
    std::vector<std::string> names;
    // The names run from t0 to t199. All are in place before any c_str() is taken, since growing
    // the vector later could move the strings and leave the tags dangling.
    for (int i = 0; i < 200; ++i) names.push_back(std::to_string(i).insert(0, 1, 't'));
    std::vector<tallix_tag> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(i % 2 ? int_tag(names[size_t(i)].c_str(), i) : str_tag(names[size_t(i)].c_str(), "v"));
    compound_key_buffer buf;
    stored_key wide = stored_key::make(buf.build(many.data(), many.size()));
    EXPECT_EQ(wide.n_tags(), 200u);
    EXPECT_GT(wide.layout_len(), 128u);
    const stored_key again = stored_key::make(wide.view());
    // Must hold before the memcmp, which reads wide's footprint from both blocks.
    ASSERT_EQ(again.footprint(), wide.footprint());
    // Compares whole blocks, so every byte in them has to follow from the key alone.
    EXPECT_EQ(std::memcmp(again.ref().block(), wide.ref().block(), wide.footprint()), 0);
    ASSERT_TRUE(again.to_tallix_tags(&out, &n));
    tallix_tag_list c{many.data(), many.size()}, d{out, n};
    EXPECT_TRUE(tallix_tag_list_cmp(&c, &d));
    tallixtag_list_free(out, n);

    // out and n still hold the values of the list just freed, so the checks below show that
    // converting an empty key overwrites both.
    tag_hash_key* empty = tag_hash_key_construct_with_tallix_tag(nullptr, 0);
    tag_hash_key_convert_to_tallix_tag(empty, &out, &n);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    tag_hash_key_free(empty);
}

// The bytes are "kabc" and "kab": comparing only the shared length would call them equal. Each key
// is stored before the next build reuses buf.
TEST(TagKey, PrefixKeysDiffer) {
    compound_key_buffer buf;
    tallix_tag a = str_tag("k", "abc"), b = str_tag("k", "ab");
    stored_key ka = stored_key::make(buf.build(&a, 1));
    stored_key kb = stored_key::make(buf.build(&b, 1));
    EXPECT_FALSE(ka.equals(kb));
}

TEST(TagList, Compare) {
    std::vector<tallix_tag> x = {int_tag("a", 1), dbl_tag("d", 0.0)};
    std::vector<tallix_tag> y = {int_tag("a", 1), dbl_tag("d", -0.0)};
    std::vector<tallix_tag> swapped = {dbl_tag("d", 0.0), int_tag("a", 1)};
    std::vector<tallix_tag> nan = {dbl_tag("d", std::nan(""))};
    tallix_tag_list lx{x.data(), 2}, ly{y.data(), 2}, ls{swapped.data(), 2}, ln{nan.data(), 1}, l1{x.data(), 1};
    EXPECT_TRUE(tallix_tag_list_cmp(&lx, &ly));
    EXPECT_FALSE(tallix_tag_list_cmp(&lx, &ls));
    // The same list on both sides still differs because NaN is not equal to itself, so a shortcut
    // on equal pointers would break this rule.
    EXPECT_FALSE(tallix_tag_list_cmp(&ln, &ln));
    EXPECT_FALSE(tallix_tag_list_cmp(&lx, &l1));

    // Lists without an array: equal only when both are empty.
    tallix_tag_list empty_a{nullptr, 0}, empty_b{nullptr, 0}, claims{nullptr, 2}, claims1{nullptr, 1};
    EXPECT_TRUE(tallix_tag_list_cmp(&empty_a, &empty_b));
    EXPECT_FALSE(tallix_tag_list_cmp(&claims, &lx));
    EXPECT_FALSE(tallix_tag_list_cmp(&lx, &claims));
    EXPECT_FALSE(tallix_tag_list_cmp(&claims1, &claims1));
}

// The two rules for doubles: tallix_tag_list_cmp's (==), and the one under
// which a list always equals its copy (any NaN equals any NaN).
TEST(TagList, NanRules) {
    struct pair_case {
        double x, y;
        bool ieee, nan_equals_nan;
    };
    // Negation flips the sign bit, so the two NaNs differ in their bits and nan_equals_nan cannot
    // be a plain byte comparison.
    const double nan = std::nan(""), other_nan = -std::nan("1");
    const pair_case cases[] = {
        {1.5, 1.5, true, true},   {0.0, -0.0, true, true},       {nan, nan, false, true},
        {nan, other_nan, false, true}, {nan, 1.0, false, false}, {1.0, 2.0, false, false},
    };
    for (const pair_case& c : cases) {
        // The doubles under test sit behind an equal string tag, so a comparison that stopped at
        // the first tag would fail.
        tallix_tag a[] = {str_tag("s", "v"), dbl_tag("d", c.x)}, b[] = {str_tag("s", "v"), dbl_tag("d", c.y)};
        const tallix_tag_list la{a, 2}, lb{b, 2};
        EXPECT_EQ(tag_lists_equal(la, lb, tag_nan_rule::ieee), c.ieee) << c.x << " " << c.y;
        EXPECT_EQ(tag_lists_equal(la, lb, tag_nan_rule::nan_equals_nan), c.nan_equals_nan) << c.x << " " << c.y;
        EXPECT_EQ(tallix_tag_list_cmp(&la, &lb), c.ieee) << c.x << " " << c.y;
    }
}

TEST(TagValidation, RejectsMalformedTags) {
    tallix_tag bad_type = int_tag("k", 1);
    bad_type.type = static_cast<tx_tag_type>(7);
    tallix_tag null_key = int_tag(nullptr, 1);
    tallix_tag null_str = str_tag("k", nullptr);
    tallix_tag ok = str_tag("k", "v");
    // A null array is valid only together with a count of zero.
    EXPECT_TRUE(tags_are_valid(nullptr, 0));
    EXPECT_TRUE(tags_are_valid(&ok, 1));
    EXPECT_FALSE(tags_are_valid(nullptr, 1));
    EXPECT_FALSE(tags_are_valid(&bad_type, 1));
    EXPECT_FALSE(tags_are_valid(&null_key, 1));
    EXPECT_FALSE(tags_are_valid(&null_str, 1));
    // Construction validates too and answers null for bad tags, so callers have to check the
    // result.
    EXPECT_EQ(tag_hash_key_construct_with_tallix_tag(&null_str, 1), nullptr);
}

// build_checked has to accept exactly what tags_are_valid accepts, and for accepted lists give the
// same bytes, hash and count as the unchecked build.
TEST(TagValidation, CheckedBuildAgreesWithValidationAndKey) {
    tallix_tag bad_type = int_tag("k", 1);
    bad_type.type = static_cast<tx_tag_type>(7);
    const tallix_tag ok_int = int_tag("id", 42), ok_str = str_tag("name", "abcdefgh"), ok_dbl = dbl_tag("d", 0.5);
    struct Case {
        const char* what;
        std::vector<tallix_tag> tags;
        size_t n;  // count passed with the array
        bool null_array;
    };
    const Case cases[] = {
        {"no tags", {}, 0, true},
        {"empty array", {ok_int}, 0, false},
        {"count without array", {}, 2, true},
        {"valid mix", {ok_int, ok_str, ok_dbl}, 3, false},
        {"empty name and value", {str_tag("", "")}, 1, false},
        {"null key after a valid tag", {ok_str, int_tag(nullptr, 1)}, 2, false},
        {"unknown type last", {ok_int, ok_str, bad_type}, 3, false},
        {"null string value first", {str_tag("k", nullptr), ok_int}, 2, false},
        {"null key with a null string value", {str_tag(nullptr, nullptr)}, 1, false},
    };
    // The three-tag case is followed by a one-tag case, so bytes left from an earlier build would
    // show up in the comparison.
    compound_key_buffer checked;  // reused across cases, as the instance's scratch is
    for (const Case& c : cases) {
        // Null is passed explicitly because data() of an empty vector may or may not be null.
        const tallix_tag* arr = c.null_array ? nullptr : c.tags.data();
        const bool valid = tags_are_valid(arr, c.n);
        tag_key_view v{};
        ASSERT_EQ(checked.build_checked(arr, c.n, &v), valid) << c.what;
        // After a refusal the view is not looked at, and build is not called on malformed tags.
        if (!valid) continue;
        compound_key_buffer plain;
        const tag_key_view w = plain.build(arr, c.n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.bytes), v.len),
                  std::string(reinterpret_cast<const char*>(w.bytes), w.len))
            << c.what;
        EXPECT_EQ(v.hashv, w.hashv) << c.what;
        EXPECT_EQ(v.n_tags, w.n_tags) << c.what;
    }
}
