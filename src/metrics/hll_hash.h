// The hash of a HyperLogLog key, inline for the recording path: the 64-bit
// XXH3 of the key's bytes with seed 171.
#pragma once

#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "metrics/st_hyperloglog.h"

namespace tx {

inline uint64_t hll_hash_key(const void* key, std::size_t key_len) noexcept {
    return XXH3_64bits_withSeed(key, key_len, hll_hash_seed);
}

}  // namespace tx
