// The instance's own generator against the C library's rand(): after
// srand(s) and glibc_rand(s), both give the same values, call for call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "utils/glibc_rand.h"

namespace {

// Compares n draws after seeding both with `seed`; the first mismatch fails.
void expect_same_as_rand(uint32_t seed, size_t n) {
    std::srand(seed);
    tx::glibc_rand g(seed);
    for (size_t i = 0; i < n; ++i) {
        const int expected = std::rand();
        const int32_t got = g.next();
        if (got != expected) {
            ADD_FAILURE() << "seed " << seed << ", draw " << i << ": " << got << " instead of " << expected;
            return;
        }
    }
}

TEST(GlibcRand, RangeIsRandMax) { EXPECT_EQ(tx::glibc_rand::kMax, RAND_MAX); }

// Seeds at the edges of Schrage's method (0, which glibc takes as 1, seeds
// of 2^31 and above, which it reads as negative words, multiples of the
// modulus and of Schrage's quotient), each over millions of draws, well
// past the table's wrap-arounds.
TEST(GlibcRand, EdgeSeedsOverMillionsOfDraws) {
    const uint32_t seeds[] = {0u,          1u,          2u,          42u,         127773u,     2147483646u,
                              2147483647u, 2147483648u, 4294967294u, 4294967295u, 0x9E3779B9u};
    for (uint32_t seed : seeds) expect_same_as_rand(seed, 3'000'000);
}

// Many seeds drawn at random, a few thousand draws each.
TEST(GlibcRand, ManySeeds) {
    std::mt19937 pick(20240611);
    for (int i = 0; i < 2000; ++i) expect_same_as_rand(static_cast<uint32_t>(pick()), 2000);
}

// Seeding again starts the sequence again; 0 and 1 give the same sequence.
TEST(GlibcRand, SeedingAgainRestarts) {
    tx::glibc_rand g(7);
    std::vector<int32_t> first(100);
    for (int32_t& v : first) v = g.next();
    g.seed_with(7);
    for (int32_t v : first) ASSERT_EQ(g.next(), v);
    tx::glibc_rand zero(0), one(1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zero.next(), one.next());
}

}  // namespace
