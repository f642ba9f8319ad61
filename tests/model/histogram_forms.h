// The forms in which a model run lets the library's histogram cells start:
// compact (turning dense by the memory rule), dense, or mixed, where before
// every call that changes an instance new cells start in a form drawn at
// random and compact cells turn dense at their second slot, so that cells of both
// forms meet in merges and copies, and cells turn dense all the time. The
// model knows nothing of forms: every answer must be the same in all three.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "metrics/histogram_compact.h"

namespace model {

class histogram_forms {
public:
    enum mode { compact, dense, mixed };
    static mode for_seed(uint64_t seed) { return mode(seed % 3); }
    static std::string name(mode m) { return m == compact ? "compact" : m == dense ? "dense" : "mixed"; }

    histogram_forms(mode m, uint64_t seed) : mode_(m), rng_(seed) {
        tx::histogram_cells_start_dense(m == dense);
        tx::histogram_compact_entry_cap(m == mixed ? 1 : 0);
    }
    ~histogram_forms() {
        tx::histogram_cells_start_dense(false);
        tx::histogram_compact_entry_cap(0);
    }
    histogram_forms(const histogram_forms&) = delete;
    histogram_forms& operator=(const histogram_forms&) = delete;

    // Before a call that changes an instance.
    void before_call() {
        if (mode_ == mixed) tx::histogram_cells_start_dense(rng_() % 2 == 0);
    }

private:
    mode mode_;
    std::mt19937_64 rng_;
};

}  // namespace model
