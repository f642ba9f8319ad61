// The interval recorder on one thread: its errors, the layout changes of the
// master that swaps bring to the writers, and the C++ interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <tallix/tallix.hpp>
#include <utility>

#include "replicas_util.h"

using namespace replicas;

namespace {

// unique_ptr skips the deleter for null, so a recorder that could not be created needs no special
// case.
struct recorder_deleter {
    void operator()(tallix_recorder* r) const { tallix_recorder_free(r); }
};
using recorder_ptr = std::unique_ptr<tallix_recorder, recorder_deleter>;

// The order of the members matters. The metric and the cube are registered before the recorder and
// the aggregate are made, so both start with the layout that the ids refer to. Destruction runs
// backwards, which frees the recorder before its master.
struct fixture {
    instance_ptr master = make_instance();
    int hits = tallix_register_counter(master.get(), "hits");
    int web = create_cube(master.get(), "web", SAMPLING_MODE_COMPREHENSIVE, 0);
    recorder_ptr rec{tallix_recorder_new(master.get(), 2)};
    instance_ptr aggregate = fork_of(master);

    // One section of a writer that adds n to cell 1.
    void record(size_t writer, int64_t n) {
        // An ASSERT that fails here leaves this helper but not the calling test, which goes on.
        tallix* t = tallix_recorder_writer_begin(rec.get(), writer);
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(TX_OK, incr(t, web, hits, cell_of(1), n));
        ASSERT_EQ(TX_OK, tallix_recorder_writer_end(rec.get(), writer));
    }
    // A missing cell counts as 0. Checks that must tell it from a real zero use has_value() or a
    // fallback of -1 instead.
    int64_t total() const { return counter(aggregate.get(), web, hits, cell_of(1)).value_or(0); }
};

}  // namespace

TEST(Recorder, RefusesBadArgumentsAndChangesNothing) {
    fixture f;
    ASSERT_NE(nullptr, f.rec);
    EXPECT_EQ(2u, tallix_recorder_writers(f.rec.get()));
    EXPECT_EQ(0u, tallix_recorder_writers(nullptr));
    EXPECT_EQ(nullptr, tallix_recorder_new(nullptr, 2));
    EXPECT_EQ(nullptr, tallix_recorder_new(f.master.get(), 0));
    // No memory could hold this many writers, so creation has to give null.
    EXPECT_EQ(nullptr, tallix_recorder_new(f.master.get(), SIZE_MAX));
    tallix_recorder_free(nullptr);

    // Recorded ahead of the refused calls, so that the swap further down can show that none of
    // them lost or took these 3.
    f.record(0, 3);
    // With two writers the valid indexes are 0 and 1. The first value is just past the end, the
    // second is the largest possible index.
    for (size_t writer : {size_t(2), size_t(SIZE_MAX)}) {
        EXPECT_EQ(nullptr, tallix_recorder_writer_begin(f.rec.get(), writer));
        EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_writer_end(f.rec.get(), writer));
    }
    EXPECT_EQ(nullptr, tallix_recorder_writer_begin(nullptr, 0));
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_recorder_writer_end(nullptr, 0));
    // A section is opened and closed once.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_writer_end(f.rec.get(), 1));
    // The pointer is kept after the section ends, but just to be compared and to be offered as a
    // swap target, not to record into.
    tallix* live = tallix_recorder_writer_begin(f.rec.get(), 1);
    ASSERT_NE(nullptr, live);
    // The refused second opening must leave the first section open, as the successful end that
    // follows shows.
    EXPECT_EQ(nullptr, tallix_recorder_writer_begin(f.rec.get(), 1));
    EXPECT_EQ(TX_OK, tallix_recorder_writer_end(f.rec.get(), 1));
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_writer_end(f.rec.get(), 1));

    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_recorder_swap(nullptr, f.aggregate.get()));
    EXPECT_EQ(TX_ERR_NULL_HANDLE, tallix_recorder_swap(f.rec.get(), nullptr));
    // The target must be an instance outside the recorder: its master and a writer's own replica
    // are both refused.
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_swap(f.rec.get(), f.master.get()));
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_swap(f.rec.get(), live));
    EXPECT_FALSE(counter(f.master.get(), f.web, f.hits, cell_of(1)).has_value());

    // Nothing happened: writer 0's section is still there to take, once.
    EXPECT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    EXPECT_EQ(3, f.total());
    // The other replica of a pair is refused as well, once it is the live one.
    tallix* other = tallix_recorder_writer_begin(f.rec.get(), 1);
    ASSERT_NE(nullptr, other);
    // The swap exchanged the live replica of writer 1 although that writer had recorded nothing.
    EXPECT_NE(live, other);
    EXPECT_EQ(TX_OK, tallix_recorder_writer_end(f.rec.get(), 1));
    EXPECT_EQ(TX_ERR_INVALID_PARAM, tallix_recorder_swap(f.rec.get(), other));
    // The 3 was taken by the swap before, so the total stays 3 and does not become 6.
    EXPECT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    EXPECT_EQ(3, f.total());
}

TEST(Recorder, EachSwapTakesWhatWasRecordedSinceThePreviousOne) {
    fixture f;
    int64_t want = 0;
    for (int64_t s = 1; s <= 5; ++s) {
        // The weights 1, 10 and 100 keep the sections apart in the sum, so a wrong total tells
        // which one was lost or doubled. Round 2 adds 2 + 20 + 200 = 222, which brings the total
        // to 333; after round 5 it is 1665.
        f.record(0, s);
        f.record(1, 10 * s);
        f.record(0, 100 * s);
        want += 111 * s;
        ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
        EXPECT_EQ(want, f.total()) << "swap " << s;
    }
    // An empty interval adds nothing; an interval aggregate sees its own.
    EXPECT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    EXPECT_EQ(want, f.total());
    instance_ptr interval = fork_of(f.master);
    // Swaps may go to different targets. This one receives the 4 of its own interval and nothing
    // of the 1665 already merged elsewhere.
    f.record(1, 4);
    ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), interval.get()));
    EXPECT_EQ(4, counter(interval.get(), f.web, f.hits, cell_of(1)).value_or(-1));
}

TEST(Recorder, TheNextSwapBringsTheMastersLayoutChangesToEveryWriter) {
    fixture f;
    const int db = create_cube(f.master.get(), "db", SAMPLING_MODE_COMPREHENSIVE, 0);
    ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));  // both replicas know "db" now
    ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    tallix* t = tallix_recorder_writer_begin(f.rec.get(), 0);
    ASSERT_EQ(TX_OK, incr(t, f.web, f.hits, cell_of(1), 1));
    ASSERT_EQ(TX_OK, incr(t, db, f.hits, cell_of(2), 5));
    ASSERT_EQ(TX_OK, tallix_recorder_writer_end(f.rec.get(), 0));

    // The master replaces "db" by "api" in the same slot and registers "bytes".
    ASSERT_EQ(TX_OK, tallix_destroy_cube(f.master.get(), db));
    const int api = create_cube(f.master.get(), "api", SAMPLING_MODE_COMPREHENSIVE, 0);
    // The new cube reuses the id, so from here on the same number means "db" to the writers and
    // "api" to the master.
    ASSERT_EQ(db, api);
    const int bytes = tallix_register_counter(f.master.get(), "bytes");
    // Until the next swap the writers keep the old layout.
    t = tallix_recorder_writer_begin(f.rec.get(), 1);
    EXPECT_EQ(TX_ERR_INVALID_METRIC_ID, incr(t, f.web, bytes, cell_of(1), 1));
    EXPECT_EQ(TX_OK, incr(t, db, f.hits, cell_of(2), 2));  // still "db"
    ASSERT_EQ(TX_OK, tallix_recorder_writer_end(f.rec.get(), 1));

    ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    // 5 from writer 0 and 2 from writer 1. They must land in "db" although the master has already
    // given its slot to "api", so the cube is looked up by name.
    EXPECT_EQ(7, counter(f.aggregate.get(), find_cube(f.aggregate.get(), "db"), f.hits, cell_of(2)).value_or(-1));
    for (size_t w = 0; w < 2; ++w) {
        t = tallix_recorder_writer_begin(f.rec.get(), w);
        EXPECT_EQ(api, find_cube(t, "api"));
        EXPECT_EQ(TX_ERR_INVALID_KEY, find_cube(t, "db"));
        // The id alone cannot tell the two cubes of this slot apart; the version shows that the
        // replica holds the master's current one.
        EXPECT_EQ(tallix_get_cube_version(f.master.get(), api), tallix_get_cube_version(t, api));
        EXPECT_EQ(TX_OK, incr(t, api, bytes, cell_of(3), 40));
        EXPECT_EQ(TX_OK, incr(t, f.web, bytes, cell_of(1), 1));
        ASSERT_EQ(TX_OK, tallix_recorder_writer_end(f.rec.get(), w));
    }
    ASSERT_EQ(TX_OK, tallix_recorder_swap(f.rec.get(), f.aggregate.get()));
    const int agg_api = find_cube(f.aggregate.get(), "api");
    ASSERT_GE(agg_api, 0);
    int agg_bytes = -1;
    // The metric is looked up by name, without relying on the aggregate using the master's id. Ids
    // without a metric give a null name, which must be ruled out before a string is built from it.
    for (int m = 0; m < 4; ++m)
        if (tallix_get_metric_name(f.aggregate.get(), m) != nullptr &&
            std::string(tallix_get_metric_name(f.aggregate.get(), m)) == "bytes")
            agg_bytes = m;
    ASSERT_GE(agg_bytes, 0);
    // Each of the two writers added 40 here and 1 to the cell below.
    EXPECT_EQ(80, counter(f.aggregate.get(), agg_api, agg_bytes, cell_of(3)).value_or(-1));
    EXPECT_EQ(2, counter(f.aggregate.get(), f.web, agg_bytes, cell_of(1)).value_or(-1));
    EXPECT_EQ(1, f.total());
}

TEST(Recorder, CppSectionsEndWhenTheyGoOutOfScope) {
    using namespace tallix4;
    instance master = instance::create().value();
    const cube web = master.create_cube({{"service", "web"}}).value();
    // The qualified name is needed because this file also uses a function called counter().
    const tallix4::counter hits = master.register_counter("hits").value();
    const histogram lat = master.register_histogram("lat", 1, 1000, 2).value();

    // A default-constructed instance or recorder has no handle, and its calls report that as an
    // error value.
    EXPECT_EQ(errc::null_handle, recorder::create(instance(), 2).error());
    EXPECT_EQ(errc::invalid_param, recorder::create(master, 0).error());
    EXPECT_EQ(errc::null_handle, recorder().begin(0).error());
    recorder rec = recorder::create(master, 2).value();
    EXPECT_EQ(2u, rec.writers());
    EXPECT_EQ(errc::invalid_param, rec.begin(2).error());
    {
        writer_section s = rec.begin(0).value();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s.incr(web, hits, {{"shard", 1}}, 2));
        EXPECT_TRUE(s.record(web, lat, {{"shard", 1}}, 70));
        EXPECT_EQ(errc::invalid_param, rec.begin(0).error());  // open
        // Moving hands over the open section: s turns false and refuses to record, and the section
        // ends once, when moved goes out of scope.
        writer_section moved = std::move(s);
        EXPECT_FALSE(s);
        EXPECT_EQ(errc::null_handle, s.incr(web, hits, {{"shard", 1}}).error());
        EXPECT_TRUE(moved.incr(web, hits, {{"shard", 1}}));
    }  // ended here
    {
        // Opening writer 0 again works only because leaving the scope above ended its section.
        writer_section s = rec.begin(0).value();
        EXPECT_TRUE(s.incr(web, hits, {{"shard", 1}}));
        EXPECT_TRUE(s.end());
        // After an explicit end the object holds no section, so a second end is refused.
        EXPECT_EQ(errc::null_handle, s.end().error());
    }
    instance aggregate = master.fork().value();
    instance empty;
    EXPECT_EQ(errc::null_handle, rec.swap(empty).error());
    EXPECT_EQ(errc::invalid_param, rec.swap(master).error());
    ASSERT_TRUE(rec.swap(aggregate));
    // 2 + 1 from the first section and 1 from the second; the increment through the moved-from
    // object was refused and does not count.
    EXPECT_EQ(4, aggregate.get(web, hits, {{"shard", 1}}).value());
}
