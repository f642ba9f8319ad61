// Tag keys for top-K tests: owned keys built from one string tag, and a picker
// for keys whose sketch buckets do not collide with each other.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tags/my_ut_hash.h"
#include "test_util.h"

namespace topk_test {

struct test_key {
    std::string value;
    tx::stored_key key;

    tx::tag_key_view view() const { return key.view(); }
    // The tag for the public API (valid while this key lives).
    tallix_tag tag() const { return test::str_tag("k", value.c_str()); }
};

inline std::vector<test_key> make_keys(const std::vector<std::string>& values) {
    std::vector<test_key> out(values.size());
    tx::compound_key_buffer buf;
    for (size_t i = 0; i < values.size(); ++i) {
        out[i].value = values[i];
        const tallix_tag t = out[i].tag();
        out[i].key = tx::stored_key::make(buf.build(&t, 1));
    }
    return out;
}

// Column of a key in each of `rows` rows of width w (row 0 from the fingerprint).
inline std::vector<uint32_t> columns(const tx::tag_key_view& v, int rows, uint32_t w) {
    std::vector<uint32_t> cols;
    for (int j = 0; j < rows; ++j) cols.push_back(tx::fnv1a_hash(v.bytes, v.len, uint32_t(j)) % w);
    return cols;
}

// n keys "v0", "v1", ... chosen so that no two share a bucket in any row.
inline std::vector<test_key> distinct_bucket_keys(size_t n, uint32_t w = 150, int rows = 3) {
    std::vector<std::string> chosen;
    std::vector<std::set<uint32_t>> taken(static_cast<size_t>(rows));
    for (int i = 0; chosen.size() < n; ++i) {
        std::string value = "v";
        value += std::to_string(i);
        auto probe = make_keys({value});
        auto cols = columns(probe[0].view(), rows, w);
        bool free = true;
        for (int j = 0; j < rows; ++j) free = free && !taken[size_t(j)].count(cols[size_t(j)]);
        if (!free) continue;
        for (int j = 0; j < rows; ++j) taken[size_t(j)].insert(cols[size_t(j)]);
        chosen.push_back(value);
    }
    return make_keys(chosen);
}

}  // namespace topk_test
