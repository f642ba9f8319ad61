#include "metrics/hll_log.h"

#include <cmath>

namespace tx {

namespace {

// A double-double: the unevaluated sum hi + lo, |lo| <= ulp(hi) / 2.
struct dd {
    double hi, lo;
};

constexpr dd quick_two_sum(double a, double b) noexcept {  // |a| >= |b|
    const double s = a + b;
    const double e = b - (s - a);
    return {s, e};
}

constexpr dd two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double v = s - a;
    const double e = (a - (s - v)) + (b - v);
    return {s, e};
}

// Dekker's exact product, without a fused multiply-add.
constexpr dd two_prod(double a, double b) noexcept {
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

constexpr dd add(dd a, dd b) noexcept {
    const dd s = two_sum(a.hi, b.hi);
    const dd t = two_sum(a.lo, b.lo);
    dd r = quick_two_sum(s.hi, s.lo + t.hi);
    r = quick_two_sum(r.hi, r.lo + t.lo);
    return r;
}

constexpr dd mul(dd a, dd b) noexcept {
    const dd p = two_prod(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

constexpr dd div(dd a, dd b) noexcept {
    const double q1 = a.hi / b.hi;
    dd r = add(a, mul({-q1, 0.0}, b));
    const double q2 = r.hi / b.hi;
    r = add(r, mul({-q2, 0.0}, b));
    const double q3 = r.hi / b.hi;
    return add(quick_two_sum(q1, q2), {q3, 0.0});
}

// ln 2 = ln2_hi + ln2_lo.
constexpr dd k_ln2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// The series' coefficients 1 / (2n + 1), n = 0 .. k_terms - 1, as
// double-doubles, made by div() (at compile time: IEEE operations fold to the
// same bits). With |s| <= 0.1716 the terms left out are below 2^-107.
constexpr int k_terms = 21;
struct coefficients {
    dd c[k_terms];
};
constexpr coefficients make_coefficients() {
    coefficients out{};
    for (int n = 0; n < k_terms; ++n) out.c[n] = div({1.0, 0.0}, {2.0 * n + 1.0, 0.0});
    return out;
}
constexpr coefficients k_series = make_coefficients();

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
    // summed by Horner's rule in t = s^2.
    const dd s = div({f - 1.0, 0.0}, two_sum(f, 1.0));
    const dd t = mul(s, s);
    dd sum = k_series.c[k_terms - 1];
    for (int n = k_terms - 2; n >= 0; --n) sum = add(mul(sum, t), k_series.c[n]);
    const dd ln_f = mul(s, sum);
    const dd r = add(mul(k_ln2, {static_cast<double>(k), 0.0}), {2.0 * ln_f.hi, 2.0 * ln_f.lo});
    return r.hi + r.lo;
}

}  // namespace tx
