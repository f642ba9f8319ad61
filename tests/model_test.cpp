// Random operation sequences run on the library and on the reference model
// side by side (tests/model): every answer and every export must agree.
#include <gtest/gtest.h>

#include <random>

#include "model/driver.h"
#include "support/figures.h"

namespace {

class seeded_chooser final : public model::chooser {
public:
    explicit seeded_chooser(uint64_t seed) : gen_(seed) {}
    uint64_t below(uint64_t n) override { return n == 0 ? 0 : gen_() % n; }

private:
    std::mt19937_64 gen_;
};

constexpr uint64_t kSeeds = 12;
constexpr uint64_t kOperationsPerSeed = 10000;

// All seeds in one test, so that the figure covers the whole run.
TEST(ModelSequence, LibraryAnswersAsTheModel) {
    uint64_t checked = 0;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        seeded_chooser ch(0x7a11f00d + seed * 7919);
        model::driver d(ch);
        if (std::getenv("TALLIX_MODEL_STATS") != nullptr) d.enable_stats();
        try {
            d.run(kOperationsPerSeed);
        } catch (const model::mismatch& e) {
            FAIL() << "seed " << seed << ": " << e.what();
        }
        checked += d.operations();
        for (const auto& [what, n] : d.stats()) std::printf("%8llu %s\n", (unsigned long long)n, what.c_str());
    }
    figures::report("model operations checked", static_cast<long long>(checked));
}

}  // namespace
