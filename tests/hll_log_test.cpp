// The logarithm of linear counting, m * ln(m / V), is the correctly rounded
// one at every m / V of every precision, computed the same way on every
// machine (no C library log, no fused multiply-add): what makes the
// estimate of a blob the same bits here, elsewhere and in the Java reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "metrics/hll_log.h"
#include "metrics/st_hyperloglog.h"
#include "support/cr_log.h"

namespace {

TEST(HllLog, IsCorrectlyRoundedAtEveryLinearCountingArgument) {
    uint64_t checked = 0;
    for (unsigned p = tx::hll_min_precision; p <= tx::hll_max_precision; ++p) {
        const double m = std::ldexp(1.0, int(p));
        for (uint32_t v = 1; v <= (uint32_t{1} << p); ++v) {
            const double q = m / double(v);
            ASSERT_EQ(tx::hll_log(q), test::cr_log(q)) << "p=" << p << " V=" << v;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 524272u);
}

TEST(HllLog, IsCorrectlyRoundedElsewhereToo) {
    // Powers of two, their neighbours, and a walk over [2^-20, 2^20].
    const double cases[] = {1.0, 2.0, 0.5, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 1.4142135623730951,
                            std::nextafter(1.4142135623730951, 2.0), 0.70710678118654746, 3.0, 10.0, 1e-300, 1e300};
    for (double x : cases) EXPECT_EQ(tx::hll_log(x), test::cr_log(x)) << x;
    uint64_t bits = 0x3EB0000000000000u;  // 2^-20
    for (int i = 0; i < 200000; ++i, bits += 0x0000'0A5A'5A5A'5A5Bu) {
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (x > 1048576.0) break;
        ASSERT_EQ(tx::hll_log(x), test::cr_log(x)) << x;
    }
    EXPECT_EQ(tx::hll_log(1.0), 0.0);
}

}  // namespace
