// The random-operation model test driven by the fuzzer's bytes: every choice
// of the driver (operation, instance, cube, metric, tags, values) is read
// from the input, and any answer of the library that differs from the
// reference model aborts the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "model/driver.h"
#include "model/histogram_forms.h"

namespace {

class input_chooser final : public model::chooser {
public:
    explicit input_chooser(FuzzedDataProvider& in) : in_(in) {}
    uint64_t below(uint64_t n) override { return n <= 1 ? 0 : in_.ConsumeIntegralInRange<uint64_t>(0, n - 1); }
    bool exhausted() const override { return in_.remaining_bytes() == 0; }

private:
    FuzzedDataProvider& in_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's one line of its own (a merge of top-K cubes ranked by
    // differently named metrics) would flood the fuzzer's output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    input_chooser ch(in);
    try {
        // Short runs: big cubes cost more time per input than they find.
        model::driver d(ch, {.bulk = false});
        // Histogram cells compact, dense or mixed, by the input's length
        // (which leaves every choice the input makes as it was).
        model::histogram_forms forms(model::histogram_forms::for_seed(size), size);
        d.gate = [&forms](bool before) {
            if (before) forms.before_call();
        };
        d.run(1024);
    } catch (const model::mismatch& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    return 0;
}
