// A fixed, seeded workload through the public API, digested: every return
// code, every export text (plain and with deltas), and the queries' snapshot
// with every blob at checkpoints. The expected digests were taken from the
// library before its comprehensive cell map was rewritten (open addressing
// with short keys in the slots), so any change of cell ids, cell order,
// export bytes, blobs or top-K draws shows here as a changed digest.
//
// The workload covers what the cell map decides: keys of every length around
// the slot's inline limit and far beyond, the empty tag array, keys whose
// bytes coincide under other tags or types (the first caller's tags stay),
// cubes at their cell limit, resets that leave entries dying and revive them
// with new ids, a reset that drops entries left unused for a period, forks,
// merges, and a top-K cube beside them with its own seeded generator.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "test_util.h"

using test::instance_ptr;
using test::make_instance;

namespace {

// Texts fed a line each, numbers as their decimal text.
struct digest : test::digest {
    void add(const std::string& s) {
        text(s);
        bytes("\n", 1);
    }
    void add(long long v) { add(std::to_string(v)); }
};

// One cell's tags, with the strings they point to.
struct cell {
    std::vector<std::string> names, values;
    std::vector<tallix_tag> tags;
    void seal() {
        for (size_t i = 0; i < tags.size(); ++i) {
            tags[i].key = names[i].c_str();
            if (tags[i].type == TAG_CSTRING) tags[i].value_str = values[i].c_str();
        }
    }
};

// A pool of cells whose keys range from 0 to about 90 bytes, many around
// 20-32 bytes; some share their key bytes with another cell of other tags.
std::vector<cell> make_cells(std::mt19937_64& rng, size_t n) {
    static const char* kNames[] = {"id", "name", "path", "a", "ab", "", "region", "x"};
    std::vector<cell> cells(n);
    for (size_t c = 0; c < n; ++c) {
        cell& k = cells[c];
        const size_t n_tags = c % 11 == 0 ? 0 : 1 + rng() % 3;
        for (size_t t = 0; t < n_tags; ++t) {
            k.names.emplace_back(kNames[rng() % 8]);
            tallix_tag tag{};
            switch (rng() % 4) {
                case 0:
                    tag.type = TAG_INTEGER;
                    tag.value_longlong = static_cast<long long>(rng() % 5 == 0 ? 0 : rng());
                    k.values.emplace_back();
                    break;
                case 1:
                    tag.type = TAG_DOUBLE;
                    tag.value_double = rng() % 5 == 0 ? 0.0 : double(rng() % 1000) / 7;
                    k.values.emplace_back();
                    break;
                default: {
                    tag.type = TAG_CSTRING;
                    const size_t len = rng() % 4 == 0 ? rng() % 60 : rng() % 12;
                    std::string v;
                    for (size_t i = 0; i < len; ++i) v += char('a' + rng() % 26);
                    k.values.push_back(v);
                }
            }
            k.tags.push_back(tag);
        }
    }
    // Same bytes, other tags: "ab"+"c" against "a"+"bc", integer 0 against double 0.0.
    cell split1, split2, zero_int, zero_dbl;
    split1.names = {"ab"}, split1.values = {"c"}, split1.tags = {{nullptr, TAG_CSTRING, {}}};
    split2.names = {"a"}, split2.values = {"bc"}, split2.tags = {{nullptr, TAG_CSTRING, {}}};
    zero_int.names = {"z"}, zero_int.values = {""}, zero_int.tags = {{nullptr, TAG_INTEGER, {.value_longlong = 0}}};
    zero_dbl.names = {"z"}, zero_dbl.values = {""}, zero_dbl.tags = {{nullptr, TAG_DOUBLE, {.value_double = 0.0}}};
    for (cell* k : {&split1, &split2, &zero_int, &zero_dbl}) cells.push_back(*k);
    // The tags point into the strings only once the pool stops moving.
    for (cell& k : cells) k.seal();
    return cells;
}

void export_into(digest& d, const tallix_json_exporter* ex, const tallix* t, long sec) {
    timeval tv{sec, 0};
    char* text = tallix_json_exporter_export(ex, t, tv);
    d.add(text != nullptr ? std::string(text) : std::string("(null)"));
    std::free(text);
}

uint64_t run_workload(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<cell> cells = make_cells(rng, 700);
    digest d;
    instance_ptr t = make_instance();
    tallix_set_random_seed(t.get(), 7);
    const int hits = tallix_register_counter(t.get(), "hits");
    const int bytes = tallix_register_counter(t.get(), "bytes");
    const int users = tallix_register_hll(t.get(), "users", 10);
    const int lat = tallix_register_hist(t.get(), "lat", 1, 1000000, 2);
    const tallix_tag s1[] = {test::str_tag("service", "api")};
    const tallix_tag s2[] = {test::str_tag("service", "small")};
    const tallix_tag s3[] = {test::str_tag("service", "top")};
    const int wide = tallix_create_cube(t.get(), s1, 1, SAMPLING_MODE_COMPREHENSIVE, 100000);
    const int small = tallix_create_cube(t.get(), s2, 1, SAMPLING_MODE_COMPREHENSIVE, 150);
    const int top = tallix_create_cube(t.get(), s3, 1, SAMPLING_MODE_TOPK, 40);
    d.add(hits), d.add(bytes), d.add(users), d.add(lat), d.add(wide), d.add(small), d.add(top);

    tallix_json_exporter* ex = tallix_json_exporter_new();
    tallix_json_exporter_set_name(ex, "digest");
    tallix_json_exporter_enable_delta(ex);

    for (int period = 0; period < 6; ++period) {
        // Each period visits a moving window of the pool, so that some cells
        // come back after a reset, some wait a period, some are dropped.
        const size_t from = size_t(period) * 90 % cells.size();
        for (int i = 0; i < 3000; ++i) {
            const cell& k = cells[(from + rng() % 400) % cells.size()];
            const tallix_tag* tags = k.tags.empty() ? nullptr : k.tags.data();
            const size_t n = k.tags.size();
            const int cube = rng() % 4 == 0 ? small : wide;
            switch (rng() % 6) {
                case 0: d.add(tallix_counter_set(t.get(), cube, bytes, tags, n, long(rng() % 1000) - 500)); break;
                case 1: {
                    const uint64_t v = rng();
                    d.add(tallix_hll_add(t.get(), cube, users, tags, n, &v, sizeof v));
                    break;
                }
                case 2: d.add(tallix_hist_record(t.get(), cube, lat, tags, n, 1 + long(rng() % 100000))); break;
                default: d.add(tallix_counter_incrby(t.get(), cube, hits, tags, n, long(rng() % 9))); break;
            }
            d.add(tallix_counter_incrby(t.get(), top, hits, tags, n, long(1 + rng() % 5)));
        }
        export_into(d, ex, t.get(), 1000 + period);
        if (period % 2 == 1) {
            // A replica records a few cells of its own and is merged back.
            instance_ptr replica(tallix_fork(t.get()));
            for (int i = 0; i < 500; ++i) {
                const cell& k = cells[rng() % cells.size()];
                d.add(tallix_counter_incrby(replica.get(), wide, hits, k.tags.data(), k.tags.size(), 3));
                d.add(tallix_counter_incrby(replica.get(), top, hits, k.tags.data(), k.tags.size(), 2));
            }
            d.add(tallix_merge(t.get(), replica.get()));
        }
        d.add(test::snapshot_with_blobs(t.get()));
        tallix_reset(t.get());
    }
    tallix_json_exporter_free(ex);
    return d.h;
}

TEST(CellDigest, SeededWorkloadsGiveTheDigestsOfTheEarlierCellMap) {
    struct expected {
        uint64_t seed, digest;
    };
    const expected table[] = {
        {1, 0xfbc7751a48117b77ull},
        {2, 0x9ba5db9bcac2eac0ull},
        {3, 0x173b9306652946c3ull},
    };
    for (const expected& e : table) {
        SCOPED_TRACE(e.seed);
        const uint64_t got = run_workload(e.seed);
        EXPECT_EQ(got, e.digest) << std::hex << "digest 0x" << got;
    }
}

}  // namespace
