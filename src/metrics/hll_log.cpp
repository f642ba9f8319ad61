#include "metrics/hll_log.h"

#include <cmath>

namespace tx {

namespace {

// A double-double: the unevaluated sum hi + lo, |lo| <= ulp(hi) / 2.
struct dd {
    double hi, lo;
};

dd quick_two_sum(double a, double b) noexcept {  // |a| >= |b|
    const double s = a + b;
    const double e = b - (s - a);
    return {s, e};
}

dd two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double v = s - a;
    const double e = (a - (s - v)) + (b - v);
    return {s, e};
}

// Dekker's exact product, without a fused multiply-add.
dd two_prod(double a, double b) noexcept {
    const double split = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ta = split * a;
    const double ah = ta - (ta - a);
    const double al = a - ah;
    const double tb = split * b;
    const double bh = tb - (tb - b);
    const double bl = b - bh;
    const double e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return {p, e};
}

dd add(dd a, dd b) noexcept {
    const dd s = two_sum(a.hi, b.hi);
    const dd t = two_sum(a.lo, b.lo);
    dd r = quick_two_sum(s.hi, s.lo + t.hi);
    r = quick_two_sum(r.hi, r.lo + t.lo);
    return r;
}

dd mul(dd a, dd b) noexcept {
    const dd p = two_prod(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

dd div(dd a, dd b) noexcept {
    const double q1 = a.hi / b.hi;
    dd r = add(a, mul({-q1, 0.0}, b));
    const double q2 = r.hi / b.hi;
    r = add(r, mul({-q2, 0.0}, b));
    const double q3 = r.hi / b.hi;
    return add(quick_two_sum(q1, q2), {q3, 0.0});
}

// ln 2 = ln2_hi + ln2_lo.
constexpr dd k_ln2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

}  // namespace

double hll_log(double x) noexcept {
    // x = 2^k * f with f in [sqrt(2) / 2, sqrt(2)].
    int k = std::ilogb(x);
    double f = std::scalbn(x, -k);
    if (f > 1.4142135623730951) {
        f = f * 0.5;
        k = k + 1;
    }
    // ln f = 2 atanh(s) = 2 (s + s^3 / 3 + s^5 / 5 + ...), s = (f - 1) / (f + 1),
    // |s| <= 0.1716: 23 terms reach 2^-110.
    const dd s = div({f - 1.0, 0.0}, two_sum(f, 1.0));
    const dd t = mul(s, s);
    dd sum = div({1.0, 0.0}, {45.0, 0.0});
    for (int n = 21; n >= 0; --n) sum = add(mul(sum, t), div({1.0, 0.0}, {2.0 * n + 1.0, 0.0}));
    const dd ln_f = mul(s, sum);
    const dd r = add(mul(k_ln2, {static_cast<double>(k), 0.0}), {2.0 * ln_f.hi, 2.0 * ln_f.lo});
    return r.hi + r.lo;
}

}  // namespace tx
