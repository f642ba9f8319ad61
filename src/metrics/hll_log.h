// The natural logarithm of the linear-counting estimate, m * ln(m / V).
//
// The C library's log is not correctly rounded: glibc's, for one, is off by
// an ulp for about one m / V in a thousand, and its FMA and plain variants
// differ from each other, so the same blob estimated on two machines could
// differ in the last bit. hll_log is computed in double-double arithmetic
// (about 104 bits) from IEEE additions, multiplications and divisions alone,
// in a fixed order, so that its result is the same everywhere, and it is the
// correctly rounded logarithm at every m / V of every precision (tested).
// Readers in other languages (bindings/java) repeat the same operations and
// get the same bits.
#pragma once

namespace tx {

// ln(x) for a positive, finite, normal x; its translation unit is compiled
// without floating-point contraction, so that no multiply-add is fused.
double hll_log(double x) noexcept;

}  // namespace tx
