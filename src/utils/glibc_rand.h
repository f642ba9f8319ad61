// A generator of its own with the sequence of glibc's rand(): after
// glibc_rand g(s), g.next() returns what rand() returns after srand(s), call
// for call, in a program where nothing else draws from rand().
//
// glibc's rand() is random() with its default state, the additive feedback
// generator of degree 31 and separation 3 (TYPE_3):
//   r[0] = s (1 when s is 0), r[i] = 16807 * r[i-1] mod 2147483647 for
//   i = 1 .. 30 (Schrage's method, in 32 bits: a negative result gains
//   2147483647), r[i] = r[i-31] for i = 31 .. 33 (the same words of the
//   table), r[i] = r[i-31] + r[i-3] mod 2^32 for i >= 34; the outputs are
//   r[i] >> 1 from i = 344 on, the seeding discarding the first 310.
// It keeps the 31 words of that table and the two positions that glibc
// moves through it; a draw is one addition, one shift and two wrap-arounds,
// with no lock: one generator belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace tx {

class glibc_rand {
public:
    // The largest value next() returns, RAND_MAX on glibc.
    static constexpr int32_t kMax = 2147483647;

    explicit glibc_rand(uint32_t seed) noexcept { seed_with(seed); }

    // rand() after srand(seed), again from its first value.
    void seed_with(uint32_t seed) noexcept {
        if (seed == 0) seed = 1;
        state_[0] = seed;
        int32_t word = static_cast<int32_t>(seed);
        for (int i = 1; i < kDegree; ++i) {
            // 16807 * word mod 2147483647 without overflowing 31 bits.
            const int64_t hi = word / 127773;
            const int64_t lo = word % 127773;
            word = static_cast<int32_t>(16807 * lo - 2836 * hi);
            if (word < 0) word += 2147483647;
            state_[i] = static_cast<uint32_t>(word);
        }
        front_ = kSeparation;
        rear_ = 0;
        for (int i = 0; i < 10 * kDegree; ++i) (void)next();
    }

    // The next value, 0 .. kMax.
    int32_t next() noexcept {
        const uint32_t v = state_[front_] += state_[rear_];
        front_ = front_ + 1 == kDegree ? 0 : front_ + 1;
        rear_ = rear_ + 1 == kDegree ? 0 : rear_ + 1;
        return static_cast<int32_t>(v >> 1);
    }

private:
    static constexpr int kDegree = 31;
    static constexpr int kSeparation = 3;
    uint32_t state_[kDegree];
    // front_ is always rear_ + 3 modulo 31.
    uint32_t front_;
    uint32_t rear_;
};

}  // namespace tx
