// Every allocation of a cube creation, a registration or a recording is made
// to fail in turn: the call must report TX_ERR_FAILED, leave the instance as it
// was, and succeed when tried again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"

using test::int_tag;
using test::numbered;
using test::str_tag;

namespace {

using alloc_hooks::scenario;

// On success the return value is the new cube's id, so scenarios that end in a creation expect an
// id rather than TX_OK: 0 for the first cube, 128 once 128 others exist.
int create(tallix* t, const std::string& service, size_t limit = 0) {
    tallix_tag tag = str_tag("service", service.c_str());
    return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_COMPREHENSIVE, limit);
}

// The single integer tag selects the cell. Scenarios pass a number the setup never used (7, -1) to
// force a new cell, and a used one to stay within existing cells.
int incr(tallix* t, int cube, int metric, long long cell, int64_t by = 1) {
    tallix_tag tag = int_tag("cell", cell);
    return tallix_counter_incrby(t, cube, metric, &tag, 1, by);
}

// Cube 0 with counter 0 holding cells 0 .. n-1.
std::function<void(tallix*)> cube_with_cells(int n) {
    // Captures n by value because the scenario table keeps the function long after this call has
    // returned. A failed ASSERT_* only leaves the lambda, so fail_each_allocation checks
    // HasFatalFailure() after the setup.
    return [n](tallix* t) {
        ASSERT_EQ(create(t, "api"), 0);
        ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(incr(t, 0, 0, i), TX_OK);
    };
}

// Top-K cube 0 of two cells ranked by counter 0, holding cells 0 and 1 with
// weight 100 each and a second counter in both.
void full_topk_cube(tallix* t) {
    // The limit of 2 equals the number of cells recorded below, so the next new cell finds no free
    // place. The counters come first because the primary metric is named by its id.
    tallix_tag shared = str_tag("service", "top");
    ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, 2), 0);
    ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
    ASSERT_EQ(tallix_register_counter(t, "bytes"), 1);
    ASSERT_EQ(tallix_cube_set_primary_metric(t, 0, 0), TX_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(incr(t, 0, 0, i, 100), TX_OK);
        ASSERT_EQ(incr(t, 0, 1, i, 7), TX_OK);
    }
}

// Far beyond the inline buffer of a std::string, so that a copy held in one has to allocate.
const std::string kLongName(1500, 'n');
const std::string kLongValue(2500, 'v');

// Each setup brings the instance to the edge of a capacity or state, and the action takes the one
// step beyond it, so that only that step meets failing allocations. An action must allocate at
// least once and must give the same result when repeated on the same instance after a failure;
// otherwise fail_each_allocation reports it.
const scenario kScenarios[] = {
    {"first cube", [](tallix*) {}, [](tallix* t) { return create(t, "api"); }, 0},
    {"cube beyond 128 slots",
     [](tallix* t) {
         // Ids 0 to 127 are taken here, so the action's cube must get 128.
         for (int i = 0; i < 128; ++i) ASSERT_EQ(create(t, numbered("s", i)), i);
     },
     [](tallix* t) { return create(t, "more"); }, 128},
    {"cube in a destroyed slot",
     [](tallix* t) {
         // Cube 1 stays alive while slot 0 is emptied. The expected id is therefore 0, the freed
         // one, and not 2.
         ASSERT_EQ(create(t, "a"), 0);
         ASSERT_EQ(create(t, "b"), 1);
         ASSERT_EQ(tallix_destroy_cube(t, 0), TX_OK);
     },
     [](tallix* t) { return create(t, "c"); }, 0},
    {"cube with long shared tags", [](tallix*) {},
     [](tallix* t) {
         tallix_tag tag = str_tag(kLongName.c_str(), kLongValue.c_str());
         return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
     },
     0},
    {"first counter", [](tallix*) {}, [](tallix* t) { return tallix_register_counter(t, "hits"); }, 0},
    {"counter beyond 64 masters",
     [](tallix* t) {
         // Takes ids 0 to 63; the action's counter is the 65th and gets id 64.
         for (int i = 0; i < 64; ++i) ASSERT_EQ(tallix_register_counter(t, numbered("m", i).c_str()), i);
     },
     [](tallix* t) { return tallix_register_counter(t, "a counter with a long name, beyond small strings"); }, 64},
    {"first cell and container", cube_with_cells(0), [](tallix* t) { return incr(t, 0, 0, 7); }, TX_OK},
    {"new cell in an existing container", cube_with_cells(3), [](tallix* t) { return incr(t, 0, 0, 7); }, TX_OK},
    {"cell beyond the container's 1024", cube_with_cells(1024), [](tallix* t) { return incr(t, 0, 0, -1); },
     TX_OK},
    {"cell beyond the 4096 table slots", cube_with_cells(4096), [](tallix* t) { return incr(t, 0, 0, -1); },
     TX_OK},
    {"container beyond 64 metric slots",
     [](tallix* t) {
         // cube_with_cells already registered counter 0, so the loop continues at id 1. The action
         // records cell 1, which exists under counter 0, so the container for counter 70 is what
         // is new, not the cell.
         cube_with_cells(2)(t);
         for (int i = 1; i <= 70; ++i) ASSERT_EQ(tallix_register_counter(t, numbered("m", i).c_str()), i);
     },
     [](tallix* t) { return incr(t, 0, 70, 1); }, TX_OK},
    {"set into a new cell and container", cube_with_cells(0),
     [](tallix* t) {
         // cube_with_cells(0) registers the counter but records nothing, so this set has to create
         // the cell as well as store the value.
         tallix_tag tag = int_tag("cell", 3);
         return tallix_counter_set(t, 0, 0, &tag, 1, -8);
     },
     TX_OK},
    {"set into a new container of an existing cell",
     [](tallix* t) {
         // Cell 0 exists through counter 0 only. Setting it under counter 1 needs a new container
         // but no new cell.
         cube_with_cells(1)(t);
         ASSERT_EQ(tallix_register_counter(t, "other"), 1);
     },
     [](tallix* t) {
         tallix_tag tag = int_tag("cell", 0);
         return tallix_counter_set(t, 0, 1, &tag, 1, 5);
     },
     TX_OK},
    {"cell after a reset",
     [](tallix* t) {
         // The action uses cell 9, which was not recorded before the reset, so it cannot merely
         // revive cell 0 or 1.
         cube_with_cells(2)(t);
         tallix_reset(t);
     },
     [](tallix* t) { return incr(t, 0, 0, 9); }, TX_OK},
    {"top-K cube", [](tallix*) {},
     [](tallix* t) {
         tallix_tag tag = str_tag("service", "top");
         return tallix_create_cube(t, &tag, 1, SAMPLING_MODE_TOPK, 8);
     },
     0},
    {"top-K member into a new container",
     [](tallix* t) {
         // Cell 0 is already a member, so recording it under counter 2 changes no membership; the
         // container for the late counter is the new part.
         full_topk_cube(t);
         ASSERT_EQ(tallix_register_counter(t, "later"), 2);
     },
     [](tallix* t) { return incr(t, 0, 2, 0, 1); }, TX_OK},
    {"top-K newcomer with room left",
     [](tallix* t) {
         // One member under a limit of 3 leaves two places, so cell 1 can enter without displacing
         // cell 0.
         tallix_tag shared = str_tag("service", "top");
         ASSERT_EQ(tallix_create_cube(t, &shared, 1, SAMPLING_MODE_TOPK, 3), 0);
         ASSERT_EQ(tallix_register_counter(t, "hits"), 0);
         ASSERT_EQ(incr(t, 0, 0, 0, 5), TX_OK);
     },
     [](tallix* t) { return incr(t, 0, 0, 1, 5); }, TX_OK},
    {"top-K newcomer into a full set", full_topk_cube, [](tallix* t) { return incr(t, 0, 0, 2, 1000); }, TX_OK},
    {"top-K newcomer over a dying root",
     [](tallix* t) {
         // After the reset only cell 0 is recorded again, which leaves cell 1 as the member with
         // nothing new. The newcomer's weight of 50 is below the 100 of cell 0, unlike the 1000
         // used against a full set of live members.
         full_topk_cube(t);
         tallix_reset(t);
         ASSERT_EQ(incr(t, 0, 0, 0, 100), TX_OK);
     },
     [](tallix* t) { return incr(t, 0, 0, 2, 50); }, TX_OK},
    {"top-K revival after a reset into a new container",
     [](tallix* t) {
         // Cell 1 was a member before the reset and has not been recorded since. The action brings
         // it back through counter 2, which has no data yet, instead of through the primary
         // counter.
         full_topk_cube(t);
         tallix_reset(t);
         ASSERT_EQ(tallix_register_counter(t, "later"), 2);
     },
     [](tallix* t) { return incr(t, 0, 2, 1, 3); }, TX_OK},
    {"cell with long tags", cube_with_cells(1),
     [](tallix* t) {
         // Both tags carry the same 1500-character name, one with a string value and one with an
         // integer, so the cell's key covers more than 5000 characters.
         tallix_tag tags[2] = {str_tag(kLongName.c_str(), kLongValue.c_str()), int_tag(kLongName.c_str(), 1)};
         return tallix_counter_incrby(t, 0, 0, tags, 2, 1);
     },
     TX_OK},
};

// Histogram cells start compact and grow, or turn dense, when a new slot
// comes: in a recording or in a merge. Cube 0 with histogram 0 (lowest 1,
// the given highest, the given figures) holding cell 0 with the values 1 .. n.
std::function<void(tallix*)> histogram_cell_of(int64_t highest, int figures, int n) {
    // With n = 0 the histogram is registered but no cell is created, which merge_hist_source
    // relies on. The small values each take their own slot: even at 1 figure HdrHistogram keeps
    // values below 32 apart, so 1 .. 28 fill 28 slots.
    return [=](tallix* t) {
        ASSERT_EQ(create(t, "api"), 0);
        ASSERT_EQ(tallix_register_hist(t, "lat", 1, highest, figures), 0);
        tallix_tag tag = int_tag("cell", 0);
        for (int v = 1; v <= n; ++v) ASSERT_EQ(tallix_hist_record(t, 0, 0, &tag, 1, v), TX_OK);
    };
}
// Uses the same tag as histogram_cell_of, so the value lands in the prepared cell. 900 shares no
// slot with 1 .. 28, at 1 figure or at 3, and therefore always asks for a new one.
int record_hist(tallix* t, int64_t value) {
    tallix_tag tag = int_tag("cell", 0);
    return tallix_hist_record(t, 0, 0, &tag, 1, value);
}
// Merges in an instance whose cell 0 holds the value 900 in such a
// histogram; the source is built with no allocation counted or failed.
int merge_hist_source(tallix* t, int64_t highest, int figures) {
    // Only the flag is saved and cleared. Calling arm() again would reset the count and the index
    // to fail, whereas this way the first allocation counted is the first one of tallix_merge.
    const bool armed = alloc_hooks::armed;
    alloc_hooks::armed = false;
    test::instance_ptr src = test::make_instance();
    histogram_cell_of(highest, figures, 0)(src.get());
    const int recorded = record_hist(src.get(), 900);
    // Must come before the merge, or its allocations would go uncounted and none of them would
    // fail.
    alloc_hooks::armed = armed;
    return recorded == TX_OK ? tallix_merge(t, src.get()) : -100;
}

// At 3 figures a table of 8 entries holds 7 slots; at 1 figure up to 1000
// the table may hold 28 slots before the dense histogram (1000 bytes) is
// the smaller one.
const scenario kHistogramScenarios[] = {
    {"histogram slot that grows the table", histogram_cell_of(60000000, 3, 7),
     [](tallix* t) { return record_hist(t, 900); }, TX_OK},
    {"histogram slot that turns the cell dense", histogram_cell_of(1000, 1, 28),
     [](tallix* t) { return record_hist(t, 900); }, TX_OK},
    {"merged histogram slot that grows the table", histogram_cell_of(60000000, 3, 7),
     [](tallix* t) { return merge_hist_source(t, 60000000, 3); }, TX_OK},
    {"merged histogram slot that turns the cell dense", histogram_cell_of(1000, 1, 28),
     [](tallix* t) { return merge_hist_source(t, 1000, 1); }, TX_OK},
};

}  // namespace

TEST(AllocationFailure, EveryAllocationOfACallMayFail) {
    // A fatal failure inside fail_each_allocation only returns from that function; the wrapper
    // makes it end this test too.
    for (const scenario& s : kScenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot));
    // These scenarios change how a cell stores its slots, so the blobs are compared as well.
    for (const scenario& s : kHistogramScenarios)
        ASSERT_NO_FATAL_FAILURE(alloc_hooks::fail_each_allocation(s, test::snapshot_with_blobs));
}

TEST(AllocationFailure, NewInstanceReportsNull) {
    // Written out here because a scenario's action needs an existing instance. If tallix_new made
    // 3 allocations, rounds 1 to 3 would each expect null, and round 4 would see 3 < 4, expect an
    // instance and stop.
    for (long n = 1;; ++n) {
        alloc_hooks::arm(n);
        tallix* t = tallix_new();
        // Disarmed before the expectations, whose own allocations would otherwise be counted or
        // made to fail.
        long seen = alloc_hooks::disarm();
        if (seen < n) {
            EXPECT_NE(t, nullptr);
            tallix_free(t);
            break;
        }
        EXPECT_EQ(t, nullptr) << "allocation " << n;
    }
}

namespace {

// One query and what it answered, as text; "" when it reported a failure
// (null output, or TX_ERR_FAILED). The query runs with the allocations that
// `fail` arms (only the library's call; the text is built afterwards).
struct fail_nth {
    // Left at 0, no allocation fails, since the count is already 1 when it is first compared. That
    // makes a default fail_nth the one for the undisturbed run.
    long n = 0;
    long seen = 0;
    void arm() const { alloc_hooks::arm(n); }
    void disarm() { seen = alloc_hooks::disarm(); }
};
struct query {
    const char* name;
    // Must call arm() and disarm() around the library call; the loop below ends only when `seen`
    // is less than n.
    std::function<std::string(const tallix*, fail_nth&)> ask;
};

// A list of no entries also gives "", the same as a failure. The test therefore requires each
// undisturbed answer to be non-empty.
std::string describe_list(const tallix_tag_list* l, size_t n) {
    if (l == nullptr) return "";
    std::ostringstream os;
    for (size_t i = 0; i < n; ++i) test::print_tags(os, l[i].tag, l[i].n_tag);
    return os.str();
}

template <typename T>
std::string describe_ids(const T* ids, size_t n) {
    if (ids == nullptr) return "";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::to_string(ids[i]) + ",";
    return s;
}

}  // namespace

TEST(AllocationFailure, QueriesAnswerWhollyOrReportFailure) {
    // One instance serves all queries and rounds, as they take it const; the snapshot comparison
    // at the end checks that it stayed the same.
    test::instance_ptr t = test::make_instance();
    cube_with_cells(3)(t.get());
    ASSERT_EQ(tallix_register_hll(t.get(), "users", 10), 1);
    // Declared before the queries because two of them capture it by reference.
    const tallix_tag long_tag = str_tag(kLongName.c_str(), kLongValue.c_str());
    ASSERT_EQ(tallix_counter_incrby(t.get(), 0, 0, &long_tag, 1, 4), TX_OK);
    ASSERT_EQ(tallix_hll_add(t.get(), 0, 1, &long_tag, 1, "k", 1), TX_OK);
    const std::vector<query> queries = {
        {"cubes",
         [](const tallix* i, fail_nth& f) {
             // Starts as null so that a call which hands out nothing reads as "" and the free
             // below has nothing to do.
             int* ids = nullptr;
             int n = 0;
             f.arm();
             tallix_get_cubes(i, &ids, &n);
             f.disarm();
             std::string s = describe_ids(ids, size_t(n));
             std::free(ids);
             return s;
         }},
        {"shared tags",
         [](const tallix* i, fail_nth& f) {
             f.arm();
             tallix_tag_list* l = tallix_get_shared_tags(i, 0);
             f.disarm();
             std::string s = describe_list(l, 1);
             tallix_tag_list_arr_free(l, 1);
             return s;
         }},
        {"metrics",
         [](const tallix* i, fail_nth& f) {
             int* ids = nullptr;
             size_t n = 0;
             f.arm();
             tallix_get_metrics(i, &ids, &n);
             f.disarm();
             std::string s = describe_ids(ids, n);
             std::free(ids);
             return s;
         }},
        {"metrics of a cube",
         [](const tallix* i, fail_nth& f) {
             int* ids = nullptr;
             size_t n = 0;
             f.arm();
             const int rc = tallix_get_metrics_used_by_cube(i, 0, &ids, &n);
             f.disarm();
             // Only TX_ERR_FAILED counts as a reported failure. Another code goes into the text,
             // so a wrong code makes the answer non-empty and fails the round even without ids.
             std::string s = rc == TX_ERR_FAILED ? "" : std::to_string(rc) + ":" + describe_ids(ids, n);
             std::free(ids);
             return s;
         }},
        {"cells of a cube",
         [](const tallix* i, fail_nth& f) {
             tallix_tag_list* l = nullptr;
             size_t n = 0;
             f.arm();
             tallix_get_cells_used_by_cube(i, 0, &l, &n);
             f.disarm();
             std::string s = describe_list(l, n);
             tallix_tag_list_arr_free(l, n);
             return s;
         }},
        {"cells of a metric",
         [](const tallix* i, fail_nth& f) {
             tallix_tag_list* l = nullptr;
             size_t n = 0;
             f.arm();
             tallix_get_cells_used_by_metric(i, 0, 1, &l, &n);
             f.disarm();
             std::string s = describe_list(l, n);
             tallix_tag_list_arr_free(l, n);
             return s;
         }},
        {"blob under long tags",
         [&](const tallix* i, fail_nth& f) {
             tallix_tag_list l = {const_cast<tallix_tag*>(&long_tag), 1};
             char* b = nullptr;
             size_t n = 0;
             f.arm();
             tallix_get_serialized_blob(i, 0, 1, &l, &b, &n);
             f.disarm();
             std::string s = b != nullptr ? std::string(b, n) : std::string();
             std::free(b);
             return s;
         }},
        {"tag key round trip",
         [&](const tallix*, fail_nth& f) {
             tallix_tag* tags = nullptr;
             size_t n = 0;
             f.arm();
             tag_hash_key* k = tag_hash_key_construct_with_tallix_tag(&long_tag, 1);
             // Both calls run under one arm(), so n counts on from the construction into the
             // conversion. If the construction fails there is no key, and tags stays null, which
             // reads as a failure.
             if (k != nullptr) tag_hash_key_convert_to_tallix_tag(k, &tags, &n);
             f.disarm();
             // The key is freed before the tags are printed, so the text comes out right only if
             // the tags do not point into the key.
             tag_hash_key_free(k);
             tallix_tag_list l = {tags, n};
             std::string s = describe_list(tags != nullptr ? &l : nullptr, 1);
             tallix_free_tag_array(tags, n);
             return s;
         }},
    };
    const std::string before = test::snapshot_with_blobs(t.get());
    for (const query& q : queries) {
        SCOPED_TRACE(q.name);
        fail_nth none;
        const std::string whole = q.ask(t.get(), none);
        ASSERT_FALSE(whole.empty());
        for (long n = 1;; ++n) {
            fail_nth f{n};
            const std::string got = q.ask(t.get(), f);
            // Fewer allocations than n means that none failed, so this answer must equal the
            // undisturbed one.
            if (f.seen < n) {
                EXPECT_EQ(got, whole);
                EXPECT_GT(n, 1) << "the query allocated nothing";
                break;
            }
            // A partial answer, such as a list cut short, is non-empty and is caught here.
            EXPECT_TRUE(got.empty()) << "allocation " << n << " failed, yet the query answered " << got;
        }
    }
    EXPECT_EQ(test::snapshot_with_blobs(t.get()), before);
}
