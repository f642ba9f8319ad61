// The generator an instance's top-K sketches draw their decay decisions
// from: the C library's rand() (the default), or one of the instance's own
// (tallix_set_random_seed). Every top-K cube of the instance, whenever it was
// created, draws from this one stream: the recording path passes draws() to
// the sketch on each update, so no cube holds the generator itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/glibc_rand.h"

struct tallix;

namespace tx {

struct instance_random {
    glibc_rand gen{1};
    bool own = false;   // false: the C library's rand()
    uint32_t seed = 0;  // gen's seed, while own
    // Replicas forked since the seed was set. A fork only reads its master,
    // and several threads may fork one master at once.
    mutable std::atomic<uint32_t> forks{0};

    // What the sketches draw from: the instance's generator, or null for rand().
    glibc_rand* draws() noexcept { return own ? &gen : nullptr; }
};

// The seed of the n-th replica (n >= 1) of an instance seeded with `seed`:
// fmix32(seed + n * 0x9E3779B9), a bijection of n for a given seed, so the
// replicas of one master get distinct seeds.
uint32_t replica_seed(uint32_t seed, uint32_t n) noexcept;

// Gives a fresh replica its master's setting: rand() for rand(), else a
// generator of its own, seeded with replica_seed of the master's next fork.
void random_fork(const tallix& master, tallix& replica) noexcept;

}  // namespace tx
