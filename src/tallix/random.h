// The generator an instance's top-K sketches draw their decay decisions
// from: the C library's rand() (the default), or one of the instance's own
// (tallix_set_random_seed). Every top-K cube placed in the instance (created,
// forked, merged in, calibrated in, appended) has its sketch pointed at the
// instance's `active` slot, so all of them draw from its one stream, and
// changing the slot changes what they all draw from. A sketch reads the slot
// only when it takes a draw: the recording path carries nothing more.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/glibc_rand.h"

struct tallix;
struct tx_cube;

namespace tx {

struct instance_random {
    instance_random() = default;
    instance_random(const instance_random&) = delete;  // `active` points into it
    instance_random& operator=(const instance_random&) = delete;

    // What the sketches draw from: &gen, or null for the C library's rand().
    glibc_rand* active = nullptr;
    glibc_rand gen{1};
    uint32_t seed = 0;  // gen's seed, while active
    // Replicas forked since the seed was set. A fork only reads its master,
    // and several threads may fork one master at once.
    mutable std::atomic<uint32_t> forks{0};
};

// The seed of the n-th replica (n >= 1) of an instance seeded with `seed`:
// fmix32(seed + n * 0x9E3779B9), a bijection of n for a given seed, so the
// replicas of one master get distinct seeds.
uint32_t replica_seed(uint32_t seed, uint32_t n) noexcept;

// Points a top-K cube's sketch at the instance's slot; other cubes are left
// alone. Every cube that enters an instance passes here.
void random_bind(tallix& t, tx_cube& cube) noexcept;

// Gives a fresh replica its master's setting: rand() for rand(), else a
// generator of its own, seeded with replica_seed of the master's next fork.
void random_fork(const tallix& master, tallix& replica) noexcept;

}  // namespace tx
