// Allocations of compact HyperLogLog sketches: a compact table grows by a
// few steps in all (amortised over the registers it takes) and turns dense
// once; every allocation of a growth, of the switch to dense, of a merge and
// of a copy may fail, and then the sketch keeps what it held and the call
// reports it; a dense sketch takes new registers without allocating.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "metrics/metric_types.h"
#include "metrics/st_hyperloglog.h"
#include "test_util.h"

using test::instance_ptr;
using test::int_tag;
using test::make_instance;

namespace {

std::string blob_of(const ST_hyperloglog* h) {
    char* text = nullptr;
    size_t len = 0;
    tx::ST_hyperloglog_serialize_for_networking(h, &text, &len);
    test::c_text owned(text);
    return text != nullptr ? std::string(text, len) : std::string();
}

std::string key_of(long long i) { return "visitor-" + std::to_string(i); }

TEST(HllCompactAlloc, GrowthIsAmortisedAndDenseSketchesTakeRegistersWithoutAllocating) {
    struct row {
        uint8_t p;
        long keys;
        long most_allocations;  // table sizes grow by half each step
    };
    for (const row& r : {row{10, 2000, 12}, row{14, 20000, 20}, row{18, 100000, 26}}) {
        SCOPED_TRACE("p=" + std::to_string(r.p));
        tx::hll_ptr compact = tx::ST_hyperloglog_new(r.p);
        tx::hll_ptr dense = tx::hll_new_dense(r.p);
        alloc_hooks::arm();
        for (long i = 0; i < r.keys; ++i) {
            const std::string k = key_of(i);
            tx::ST_hyperloglog_add(compact.get(), k.data(), k.size());
        }
        const long compact_allocations = alloc_hooks::disarm();
        EXPECT_TRUE(tx::hll_is_dense(compact.get()));
        EXPECT_GT(compact_allocations, 0);
        EXPECT_LE(compact_allocations, r.most_allocations);
        alloc_hooks::arm();
        for (long i = 0; i < r.keys; ++i) {
            const std::string k = key_of(i);
            tx::ST_hyperloglog_add(dense.get(), k.data(), k.size());
        }
        EXPECT_EQ(alloc_hooks::disarm(), 0);
        EXPECT_EQ(blob_of(compact.get()), blob_of(dense.get()));
    }
}

TEST(HllCompactAlloc, AFailedGrowthKeepsTheSketchAndReportsIt) {
    for (uint8_t p : {uint8_t{4}, uint8_t{6}, uint8_t{10}, uint8_t{14}}) {
        SCOPED_TRACE("p=" + std::to_string(p));
        tx::hll_ptr h = tx::ST_hyperloglog_new(p);
        tx::hll_ptr ref = tx::hll_new_dense(p);
        long failed = 0;
        bool failed_densify = false;
        for (long i = 0; !tx::hll_is_dense(h.get()) || i < 5000; ++i) {
            const std::string k = key_of(i);
            const std::string before = blob_of(h.get());
            const uint16_t slots = h->n_slots;
            alloc_hooks::arm(1);
            const int rc = tx::ST_hyperloglog_add(h.get(), k.data(), k.size());
            const long seen = alloc_hooks::disarm();
            const int want = tx::ST_hyperloglog_add(ref.get(), k.data(), k.size());
            if (seen > 0) {
                ASSERT_EQ(rc, -1) << "key " << i;
                ASSERT_EQ(blob_of(h.get()), before) << "key " << i;
                ASSERT_EQ(h->n_slots, slots) << "key " << i;
                ++failed;
                // Tried again with memory to spare, the key goes in.
                ASSERT_EQ(tx::ST_hyperloglog_add(h.get(), k.data(), k.size()), want);
                if (tx::hll_is_dense(h.get())) failed_densify = true;
            } else {
                ASSERT_EQ(rc, want) << "key " << i;
            }
            ASSERT_EQ(blob_of(h.get()), blob_of(ref.get())) << "key " << i;
        }
        EXPECT_GT(failed, 0);
        EXPECT_TRUE(failed_densify);
    }
}

// A sketch of precision p holding the keys from..to-1, starting compact or dense.
tx::hll_ptr holding(uint8_t p, bool dense, long from, long to) {
    tx::hll_ptr h = dense ? tx::hll_new_dense(p) : tx::ST_hyperloglog_new(p);
    for (long i = from; i < to; ++i) {
        const std::string k = key_of(i);
        tx::ST_hyperloglog_add(h.get(), k.data(), k.size());
    }
    return h;
}

TEST(HllCompactAlloc, AFailedMergeOrCopyKeepsTheDestination) {
    struct pair_case {
        long dst_from, dst_to, src_from, src_to;
        bool src_dense;
    };
    const pair_case cases[] = {
        {0, 20, 10, 40, false},      // a larger table
        {0, 20, 10, 40, true},       // a dense source into a compact table
        {0, 200, 100, 3000, false},  // the union turns dense
        {0, 5, 0, 3000, true},
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE("keys " + std::to_string(c.dst_from) + ".." + std::to_string(c.dst_to) + " <- " +
                     std::to_string(c.src_from) + ".." + std::to_string(c.src_to));
        const tx::hll_ptr src = holding(12, c.src_dense, c.src_from, c.src_to);
        const tx::hll_ptr want = holding(12, true, c.dst_from, c.dst_to);
        ASSERT_EQ(tx::ST_hyperloglog_merge(want.get(), src.get()), 0);
        for (long n = 1;; ++n) {
            tx::hll_ptr dst = holding(12, false, c.dst_from, c.dst_to);
            const std::string before = blob_of(dst.get());
            alloc_hooks::arm(n);
            const int rc = tx::ST_hyperloglog_merge(dst.get(), src.get());
            const long seen = alloc_hooks::disarm();
            if (seen < n) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(blob_of(dst.get()), blob_of(want.get()));
                EXPECT_GT(n, 1) << "the merge allocated nothing";
                break;
            }
            ASSERT_EQ(rc, tx::kMergeNoMemory) << "allocation " << n;
            ASSERT_EQ(blob_of(dst.get()), before) << "allocation " << n;
        }
        // A copy into a sketch of another precision either fails and leaves
        // it as it was, or makes it the source's twin.
        for (long n = 1;; ++n) {
            tx::hll_ptr dst = holding(9, false, 0, 3);
            const std::string before = blob_of(dst.get());
            alloc_hooks::arm(n);
            const bool ok = tx::hll_copy(dst.get(), src.get());
            const long seen = alloc_hooks::disarm();
            if (seen < n) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(blob_of(dst.get()), blob_of(src.get()));
                break;
            }
            ASSERT_FALSE(ok) << "allocation " << n;
            ASSERT_EQ(blob_of(dst.get()), before) << "allocation " << n;
            ASSERT_EQ(dst->cfg.precision, 9);
        }
    }
}

// ---- through the instance API

// The index of the first of the keys from..to whose add grows a compact
// sketch of precision p that holds the keys before it (or turns it dense).
long growing_key(uint8_t p, long from, bool to_dense) {
    tx::hll_ptr h = tx::ST_hyperloglog_new(p);
    for (long i = 0;; ++i) {
        const uint16_t slots = h->n_slots;
        const std::string k = key_of(i);
        tx::ST_hyperloglog_add(h.get(), k.data(), k.size());
        if (i >= from && h->n_slots != slots && tx::hll_is_dense(h.get()) == to_dense) return i;
    }
}

// Cube 0 with HLL metric 0 of precision 14; cell 0 holds keys 0..n-1.
void cell_with_keys(tallix* t, long n) {
    ASSERT_EQ(tallix_create_cube(t, nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    ASSERT_EQ(tallix_register_hll(t, "users", 14), 0);
    tallix_tag tag = int_tag("cell", 0);
    for (long i = 0; i < n; ++i) {
        const std::string k = key_of(i);
        ASSERT_EQ(tallix_hll_add(t, 0, 0, &tag, 1, k.data(), k.size()), TX_OK);
    }
}

TEST(HllCompactAlloc, RecordingsAndMergesThatGrowACellMayFail) {
    using alloc_hooks::scenario;
    const long grow = growing_key(14, 10, false);
    const long densify = growing_key(14, 0, true);
    // The source of the merges: cell 0 with many keys the destination lacks.
    static instance_ptr source;
    source = make_instance();
    ASSERT_NO_FATAL_FAILURE(cell_with_keys(source.get(), 1500));
    auto add_key = [](long i) {
        return [i](tallix* t) {
            tallix_tag tag = int_tag("cell", 0);
            const std::string k = key_of(i);
            return tallix_hll_add(t, 0, 0, &tag, 1, k.data(), k.size());
        };
    };
    const scenario scenarios[] = {
        {"a recording that grows the compact table", [grow](tallix* t) { cell_with_keys(t, grow); }, add_key(grow),
         TX_OK},
        {"a recording that turns the cell dense", [densify](tallix* t) { cell_with_keys(t, densify); },
         add_key(densify), TX_OK},
        {"a merge into a compact cell", [](tallix* t) { cell_with_keys(t, 20); },
         [](tallix* t) { return tallix_merge(t, source.get()); }, TX_OK},
    };
    for (const scenario& s : scenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot_with_blobs));
    source.reset();
}

}  // namespace
