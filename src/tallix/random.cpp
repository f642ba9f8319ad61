// The instance's generator: tallix_set_random_seed, tallix_use_process_random
// and what a fork hands on.
#include "tallix/random.h"

#include "tallix/instance.h"
#include "utils/c_api.h"

namespace tx {

uint32_t replica_seed(uint32_t seed, uint32_t n) noexcept {
    // MurmurHash3's 32-bit finaliser: invertible, so distinct n stay distinct.
    uint32_t h = seed + n * 0x9E3779B9u;
    // Every step can be undone: multiplying by an odd constant is reversible modulo 2^32, and so
    // is xor with a right shift.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

namespace {

void seed_instance(instance_random& r, uint32_t seed) noexcept {
    r.gen.seed_with(seed);
    r.active = &r.gen;
    r.seed = seed;
    // Restarting the count makes seeding repeatable: after seeding with 7, the first fork gets
    // replica_seed(7, 1) each time.
    r.forks.store(0, std::memory_order_relaxed);
}

}  // namespace

// Hands over the slot's address, not its current value, so a later change of setting needs no
// rebinding. A cube still without a cell map is skipped.
void random_bind(tallix& t, tx_cube& cube) noexcept {
    if (cube.mode == SAMPLING_MODE_TOPK && cube.cell_manager)
        cell_manager_set_random_source_topk(*cube.cell_manager, &t.random.active);
}

void random_fork(const tallix& master, tallix& replica) noexcept {
    const instance_random& m = master.random;
    if (m.active == nullptr) return;
    // fetch_add returns the old count, so n starts at 1, and concurrent forks each get a different
    // n.
    const uint32_t n = m.forks.fetch_add(1, std::memory_order_relaxed) + 1;
    seed_instance(replica.random, replica_seed(m.seed, n));
}

}  // namespace tx

using namespace tx;

TX_API int tallix_set_random_seed(tallix* instance, unsigned int seed) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    seed_instance(instance->random, seed);
    return TX_OK;
}

TX_API int tallix_use_process_random(tallix* instance) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    instance->random.active = nullptr;
    instance->random.forks.store(0, std::memory_order_relaxed);
    return TX_OK;
}
