// Random operation sequences (tests/model) in which, now and then, the call
// that changes an instance is made to fail at its first, second, ...
// allocation until it goes through: every failed attempt must report failure
// and leave the library answering exactly as the model did before the call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alloc_hooks.h"
#include "metrics/st_hyperloglog.h"
#include "model/driver.h"
#include "model/histogram_forms.h"

namespace {

using model::seeded_chooser;

constexpr uint64_t kSeeds = 4;
constexpr uint64_t kOperationsPerSeed = 1500;
constexpr uint64_t kEvery = 5;        // steps between two injections
constexpr long kMaxAttempts = 400;    // allocations tried in one call at most

struct failed_call {};  // ends a step at the call made to fail

TEST(ModelAllocation, FailedCallsLeaveTheModelsState) {
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
        // Calls made to fail that reported it, and allocations made to fail.
        long reported = 0;
        const long injected_before = alloc_hooks::injected;
        seeded_chooser ch(0x0a110c + seed * 104729);
        model::driver d(ch, model::driver_options{false});
        long fail_nth = 0;  // 0: no failure this step
        bool used = false;  // the gate armed once in this step already
        bool armed_now = false;
        long seen = 0;
        // Only the first changing call of a step runs armed; when it reports
        // failure the step ends there, before the driver goes on.
        model::histogram_forms forms(model::histogram_forms::for_seed(seed), seed);
        d.gate = [&](bool before) {
            if (before) forms.before_call();
            if (fail_nth == 0) return;
            if (before && !used) {
                used = armed_now = true;
                alloc_hooks::arm(fail_nth);
            } else if (!before && armed_now) {
                armed_now = false;
                seen = alloc_hooks::disarm();
                if (seen >= fail_nth && d.last_call_failed()) throw failed_call{};
            }
        };
        try {
            for (uint64_t k = 1; k <= kOperationsPerSeed; ++k) {
                if (k % kEvery != 0) {
                    d.step();
                    continue;
                }
                const seeded_chooser choices = ch;
                const model::driver::model_state before = d.save();
                const unsigned draws = unsigned(k * 31 + seed);
                // New HyperLogLog sketches compact or, one step in four,
                // dense, alike in every attempt of the step.
                tx::hll_set_start_dense((k * 2654435761u >> 9) % 4 == 0);
                for (fail_nth = 1;; ++fail_nth) {
                    ASSERT_LE(fail_nth, kMaxAttempts) << "seed " << seed << " step " << k;
                    ch = choices;
                    std::srand(draws);  // top-K sketches draw alike in every attempt
                    seen = 0;
                    used = false;
                    try {
                        d.step();
                    } catch (const failed_call&) {
                        // It reported failure: nothing may have changed.
                        ++reported;
                        d.restore(before);
                        d.verify();
                        continue;
                    }
                    // No allocation failed, or the call coped without it (and
                    // then did its work, as the step checked): the model took it.
                    break;
                }
                fail_nth = 0;
                tx::hll_set_start_dense(false);
                d.verify();
            }
            d.verify();
        } catch (const model::mismatch& e) {
            alloc_hooks::disarm();
            FAIL() << "seed " << seed << ": " << e.what();
        }
        // The steps did meet allocations to fail, and calls that reported it.
        EXPECT_GT(alloc_hooks::injected - injected_before, 0) << "seed " << seed;
        EXPECT_GT(reported, 0) << "seed " << seed;
    }
    // alloc_hooks reports the figure "allocation failures injected (model_alloc_test)".
}

}  // namespace
