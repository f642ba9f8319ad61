// The C++ blob operations over the C functions: the same blobs, the codes
// as errc values, any string form of a text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <tallix/tallix.hpp>

namespace {

// Blobs of one cell as owned strings, which stay usable after the instance that produced them is
// destroyed.
struct recorded {
    std::string users, latency;
};

// The blobs of one cell of an instance that saw keys first .. first + n - 1.
recorded record(int precision, int first, int n) {
    tallix4::instance t = tallix4::instance::create().value();
    const tallix4::cube c = t.create_cube({{"svc", "api"}}).value();
    const tallix4::hll users = t.register_hll("users", precision).value();
    const tallix4::histogram latency = t.register_histogram("latency", 1, 100000, 3).value();
    for (int i = first; i < first + n; ++i) {
        EXPECT_TRUE(t.add(c, users, {{"k", 1}}, "user-" + std::to_string(i)));
        // The first value is 0; the largest any test here reaches is 4999 * 13 = 64987, within the
        // histogram's upper limit of 100000.
        EXPECT_TRUE(t.record(c, latency, {{"k", 1}}, i * 13));
    }
    return {t.blob(c, users, {{"k", 1}}).value(), t.blob(c, latency, {{"k", 1}}).value()};
}

}  // namespace

TEST(CppBlobOps, SameBlobsAsTheCFunctions) {
    // The ranges overlap on purpose: a holds users 0 to 2999, b holds 2000 to 4999, so 1000 users
    // are in both.
    const recorded a = record(12, 0, 3000), b = record(12, 2000, 3000);

    const tallix4::result<std::string> u = tallix4::unite_hll_blobs(a.users, std::string_view(b.users));
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(u);
    char* text = nullptr;
    ASSERT_EQ(tallix_hll_blob_unite(a.users.c_str(), b.users.c_str(), &text, nullptr), TX_OK);
    EXPECT_EQ(*u, text);
    // The C function hands over ownership of the text, so the caller frees it.
    std::free(text);

    const auto bounds = tallix4::hll_blob_bounds(*u);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->estimate, tallix4::hll_blob_estimate(*u).value());
    EXPECT_EQ(bounds->precision, 12);
    // The union has 5000 distinct users, not 6000, because the shared 1000 count once.
    EXPECT_LT(bounds->lower, 5000);
    EXPECT_GT(bounds->upper, 5000);
    // Passes a plain C string this time, and an explicit width that must push the lower bound
    // below the default one.
    const auto wide = tallix4::hll_blob_bounds(u->c_str(), 3.0);
    ASSERT_TRUE(wide);
    EXPECT_LT(wide->lower, bounds->lower);

    const tallix4::result<tallix4::histogram_sum> s = tallix4::add_histogram_blobs(a.latency, b.latency);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dropped, 0);
    const auto h = tallix4::histogram_blob::decode(s->blob);
    ASSERT_TRUE(h);
    // Unlike users, latencies are added: values recorded in both ranges count twice, giving 3000 +
    // 3000.
    EXPECT_EQ(h->total_count(), 6000);
    // The larger values are all in b, so its maximum must survive the merge.
    EXPECT_EQ(h->max(), tallix4::histogram_blob::decode(b.latency)->max());
}

TEST(CppBlobOps, FailuresAreErrorCodes) {
    // Both cells saw the same ten users, so the HLL blobs differ in precision alone.
    const recorded p12 = record(12, 0, 10), p10 = record(10, 0, 10);
    using tallix4::errc;
    EXPECT_EQ(tallix4::unite_hll_blobs(p12.users, p10.users).error(), errc::precision_mismatch);
    // The second blob is intact but of the other kind, a histogram where an HLL is expected.
    EXPECT_EQ(tallix4::unite_hll_blobs(p12.users, p12.latency).error(), errc::bad_blob);
    EXPECT_EQ(tallix4::add_histogram_blobs(p12.users, p12.latency).error(), errc::bad_blob);
    EXPECT_EQ(tallix4::hll_blob_bounds("HIST").error(), errc::bad_blob);
    // The blob itself is good here, so the error can come only from the negative argument.
    EXPECT_EQ(tallix4::hll_blob_bounds(p12.users, -1.0).error(), errc::invalid_param);
    // A text the C functions cannot carry.
    EXPECT_EQ(tallix4::unite_hll_blobs(std::string_view("AQ\0Q", 4), p12.users).error(), errc::invalid_param);
    EXPECT_EQ(tallix4::message(errc::precision_mismatch), "HyperLogLog precisions differ");
    EXPECT_EQ(tallix4::message(errc::bad_blob), "not a valid blob");
    EXPECT_EQ(tallix4::message(errc::overflow), "count overflow");
}
