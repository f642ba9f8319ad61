// Random operation sequences run on the library and on the reference model
// side by side (tests/model): every answer and every export must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "metrics/st_hyperloglog.h"
#include "model/driver.h"
#include "model/histogram_forms.h"
#include "support/figures.h"

namespace {

using model::seeded_chooser;

// CI runs these; longer runs by hand: TALLIX_MODEL_SEEDS, TALLIX_MODEL_OPS and
// TALLIX_MODEL_FIRST_SEED.
constexpr uint64_t kSeeds = 12;
constexpr uint64_t kOperationsPerSeed = 10000;

uint64_t from_env(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The model's own values against the documented formats, so that agreement
// with the library is not agreement in a shared mistake.
TEST(ModelValues, MatchTheDocumentedExamples) {
    using model::tag;
    EXPECT_EQ(model::compound_key({}), "no tags");
    EXPECT_EQ(model::compound_key({tag{"port", TAG_INTEGER, 443, 0, {}}}), std::string("port\xbb\x01\0\0\0\0\0\0", 12));
    EXPECT_EQ(model::compound_key({tag{"ab", TAG_CSTRING, 0, 0, "c"}}),
              model::compound_key({tag{"a", TAG_CSTRING, 0, 0, "bc"}}));
    EXPECT_EQ(model::compound_key({tag{"a", TAG_INTEGER, 0, 0, {}}}),
              model::compound_key({tag{"a", TAG_DOUBLE, 0, 0.0, {}}}));
    EXPECT_NE(model::compound_key({tag{"a", TAG_DOUBLE, 0, 0.0, {}}}),
              model::compound_key({tag{"a", TAG_DOUBLE, 0, -0.0, {}}}));

    model::hll h(4);
    EXPECT_EQ(h.blob(), "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(h.estimate(), 0.0);
    h.reg[0] = 1;
    h.reg[6] = 2;
    EXPECT_EQ(h.blob(), "AQQAAAABAAAAgAAAAAAAAAAAAAAAAAAAAA==");
    model::hll one(4);
    one.add("k", 1);
    EXPECT_NEAR(one.estimate(), 16 * std::log(16.0 / 15.0), 1e-12);
    model::hll wide(14);
    wide.add("k", 1);
    EXPECT_NEAR(wide.estimate(), 16384 * std::log(16384.0 / 16383.0), 1e-9);

    model::hist e(1, 1000, 3);
    EXPECT_EQ(e.blob(), "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA");
    ASSERT_TRUE(e.record(1));
    EXPECT_EQ(e.blob(), "HISTEwAAAAIAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAECAAAAAAAAAA==");
    model::hist f(1, 1000, 3);
    for (int64_t v : {10, 10, 10, 20}) ASSERT_TRUE(f.record(v));
    EXPECT_EQ(f.count_le(5), 0);
    EXPECT_EQ(f.count_le(15), 1);
    EXPECT_EQ(f.count_le(20), 2);
    EXPECT_EQ(f.percentile(50), 10);
    EXPECT_EQ(f.percentile(100), 20);
    EXPECT_FALSE(f.record(-1));
    ASSERT_TRUE(f.record(5000));
    EXPECT_EQ(f.percentile(100), 1000);
}

// All seeds in one test, so that the figure covers the whole run.
TEST(ModelSequence, LibraryAnswersAsTheModel) {
    uint64_t checked = 0;
    const uint64_t seeds = from_env("TALLIX_MODEL_SEEDS", kSeeds);
    const uint64_t ops = from_env("TALLIX_MODEL_OPS", kOperationsPerSeed);
    const uint64_t first = from_env("TALLIX_MODEL_FIRST_SEED", 0);
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        seeded_chooser ch(0x7a11f00d + seed * 7919);
        model::driver d(ch);
        // Every changing call makes its new HyperLogLog sketches compact or,
        // one time in four, dense (as before the compact form), so that cells
        // of both forms meet in merges and copies; histogram cells take their
        // forms by seed (model/histogram_forms.h). The draws are the test's
        // own: the operations are the same as with one form alone.
        uint64_t hll_forms = seed;
        const model::histogram_forms::mode form = model::histogram_forms::for_seed(seed);
        model::histogram_forms histogram_forms(form, seed);
        d.gate = [&](bool before) {
            if (!before) return;
            hll_forms = hll_forms * 6364136223846793005u + 1442695040888963407u;
            tx::hll_set_start_dense((hll_forms >> 33) % 4 == 0);
            histogram_forms.before_call();
        };
        if (std::getenv("TALLIX_MODEL_STATS") != nullptr) d.enable_stats();
        try {
            d.run(ops);
        } catch (const model::mismatch& e) {
            FAIL() << "seed " << seed << " (" << model::histogram_forms::name(form) << " histograms): " << e.what();
        }
        tx::hll_set_start_dense(false);
        checked += d.operations();
        for (const auto& [what, n] : d.stats()) std::printf("%8llu %s\n", (unsigned long long)n, what.c_str());
    }
    figures::report("model operations checked", static_cast<long long>(checked));
}

}  // namespace
