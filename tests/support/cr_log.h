// The correctly rounded natural logarithm of a double, for reference values
// in tests: computed in quadruple precision (libquadmath's logq, 113 bits;
// link quadmath) and rounded once to double. The estimator's linear counting
// must give exactly m * cr_log(m / V).
#pragma once

// Declared here rather than through <quadmath.h>, which clang does not find.
extern "C" __float128 logq(__float128) noexcept;

namespace test {

inline double cr_log(double x) { return static_cast<double>(logq(static_cast<__float128>(x))); }

}  // namespace test
