// The steps of a HeavyKeeper update that every recording of a top-K cube
// runs: a key's columns, the decay decision and one bucket's update, and the
// whole update of a living member. Inline, so that the top-K branch of the
// cell manager updates a member without a call; heavy_keeper.cpp holds the
// rest of the sketch and builds on the same steps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tags/heavy_keeper.h"

namespace tx::hk_update {

// The hashes of a key for its buckets: the seeded FNV-1a of the compound key
// with seed j gives the column in row j, and seed 0 doubles as the
// fingerprint. The first kFusedRows seeds come from fnv1a_hash3 (one pass
// over the bytes), or from a member's entry, which keeps them; further rows
// (none with the default options) are hashed on their own.
inline constexpr int kFusedRows = 3;

// The default decay base, and the largest whole exponent a decay can meet
// (a bucket count of more than 250 times the weight never decays).
inline constexpr double kDefaultDecayBase = 1.17;
inline constexpr int kMaxDecayExponent = 250;

// fnv1a_hash3 of a key, four bytes a round: the same three multiply chains,
// with a quarter of the loop's own steps (what a key that is no member pays
// on top of a member).
inline fnv1a_triple row_hashes(const uint8_t* data, size_t len) noexcept {
    uint32_t h0 = 0x811C9DC5u, h1 = 0x811C9DC5u + 15u, h2 = 0x811C9DC5u + 30u;
    auto step = [&](uint32_t b) noexcept {
        h0 = (h0 ^ b) * 0x01000193u;
        h1 = (h1 ^ b) * 0x01000193u;
        h2 = (h2 ^ b) * 0x01000193u;
    };
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        step(data[i]);
        step(data[i + 1]);
        step(data[i + 2]);
        step(data[i + 3]);
    }
    for (; i < len; ++i) step(data[i]);
    return {{h0, h1, h2}};
}

inline uint64_t column_magic_of(uint32_t w) noexcept { return ~uint64_t{0} / w + 1; }

// h mod w for 32-bit h and w, exact, with magic = column_magic_of(w).
inline uint32_t fast_mod(uint32_t h, uint64_t magic, uint32_t w) noexcept {
    const uint64_t low = magic * h;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * w) >> 64);
}

// One decay draw: from the sketch's generator, or rand() without one (both
// give 0 .. RAND_MAX on glibc).
inline int decay_draw(const heavy_keeper& hk) noexcept {
    glibc_rand* const rng = hk.random_source != nullptr ? *hk.random_source : nullptr;
    return rng != nullptr ? rng->next() : std::rand();
}

// Whether the draw decays a bucket at exponent x: decay_exp_rate^-x > draw / RAND_MAX.
inline bool decays_at(const heavy_keeper& hk, double x, int draw) noexcept {
    const double r = static_cast<double>(draw) / static_cast<double>(RAND_MAX);
    return std::pow(hk.params.decay_exp_rate, -x) > r;
}

// Whether an update of weight `count` decays a bucket of count `held` that
// another key holds: always when the bucket is free (held 0), never for
// weight 0, else with probability decay_exp_rate^-(held / count); a draw is
// taken only when held / count is at most 250. Weight 1 (the common case)
// needs no division, and with the default base compares the draw with the
// threshold of its exponent (heavy_keeper::decay_thresholds), which gives
// the decision the power gives.
inline bool if_need_to_decay(const heavy_keeper& hk, uint32_t held, uint32_t count) noexcept {
    if (held == 0) return true;
    if (count == 0) return false;
    if (count == 1) {
        if (held > uint32_t{kMaxDecayExponent}) return false;
        const int draw = decay_draw(hk);
        if (hk.decay_thresholds != nullptr) return static_cast<uint32_t>(draw) < hk.decay_thresholds[held];
        return decays_at(hk, static_cast<double>(held), draw);
    }
    const double x = static_cast<double>(held) / static_cast<double>(count);
    if (x > static_cast<double>(kMaxDecayExponent)) return false;
    return decays_at(hk, x, decay_draw(hk));
}

inline uint32_t my_max(uint32_t a, uint32_t b) noexcept { return a > b ? a : b; }

// One bucket's update by an update of weight `count` of the key with
// fingerprint fp: the key's own bucket grows when `may_grow`; another key's
// bucket, when it decays, is taken over if the weight exceeds its count and
// loses the weight from its count otherwise.
// `maxv` keeps the largest count the key reaches in its buckets.
inline void update_bucket(const heavy_keeper& hk, Bucket& b, uint32_t fp, uint32_t count, bool may_grow,
                          uint32_t& maxv) noexcept {
    if (b.finger_print == fp) {
        if (may_grow) {
            b.count = count_add(b.count, count);
            maxv = my_max(maxv, b.count);
        }
    } else if (if_need_to_decay(hk, b.count, count)) {
        if (count > b.count) {
            b.finger_print = fp;
            b.count = count;
            maxv = my_max(maxv, count);
        } else {
            b.count -= count;
        }
    }
}

// The update of a living member (entry e) by a positive weight: such a
// member is never inserted, so nothing can fail, and its buckets are updated
// in place, row by row in the usual order (the decay draws come in the same
// sequence), from the hashes its entry keeps. Returns the member's cell id.
[[gnu::always_inline]] inline int add_to_member(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag,
                                                uint32_t count) noexcept {
    uint32_t maxv = 0;
    const fnv1a_triple& hs = e->value.hashes;
    const uint32_t fp = hs.h[0];
    const uint32_t w = static_cast<uint32_t>(hk.params.max_bucket_num);
    const uint64_t magic = hk.column_magic;
    const int rows = hk.params.array_num;
    auto update = [&](Bucket& b) noexcept { update_bucket(hk, b, fp, count, true, maxv); };
    Bucket* row = hk.sketch.get();
    if (rows == kFusedRows) {
        // The default shape, spelled out: the columns come straight from the entry.
        update(row[fast_mod(hs.h[0], magic, w)]);
        update(row[w + fast_mod(hs.h[1], magic, w)]);
        update(row[2 * size_t{w} + fast_mod(hs.h[2], magic, w)]);
    } else {
        for (int j = 0; j < rows; ++j, row += w) {
            const uint32_t h = j < kFusedRows ? hs.h[j] : fnv1a_hash(tag.bytes, tag.len, static_cast<uint32_t>(j));
            update(row[fast_mod(h, magic, w)]);
        }
    }
    const uint32_t current = sorted_set_entry_get_count(e);
    if (maxv > current) sorted_set_entry_incrby(*hk.top_K_heap, e, maxv - current);
    return e->value.cell_id;
}

// The rows of an update of the default shape by a key that has no entry in
// the member set, worked out aside (stage_newcomer) before anything changes.
struct staged_newcomer {
    fnv1a_triple hashes;
    size_t slot[kFusedRows];  // index into the sketch
    Bucket bucket[kFusedRows];
    uint32_t maxv;  // the key's estimate afterwards
};

// Writes the staged rows into the sketch.
inline void write_staged(heavy_keeper& hk, const staged_newcomer& st) noexcept {
    Bucket* sketch = hk.sketch.get();
    sketch[st.slot[0]] = st.bucket[0];
    sketch[st.slot[1]] = st.bucket[1];
    sketch[st.slot[2]] = st.bucket[2];
}

// The first part of heavy_keeper_add for a key with no entry in the set
// (neither living nor dying), a positive weight and the default shape
// (hk.params.array_num == kFusedRows): its rows' new contents, with their
// decay draws, go to `st`. When the set cannot take the key (a full set
// whose minimum the estimate does not just cross) the rows are written
// into the sketch and the answer is false: the update is complete and the
// key is no member. True: the key may enter with count st.maxv, and
// heavy_keeper_admit_staged completes the update.
[[gnu::always_inline]] inline bool stage_newcomer(heavy_keeper& hk, const tag_key_view& tag, uint32_t count,
                                                  staged_newcomer& st) noexcept {
    const sorted_set& set = *hk.top_K_heap;
    const uint32_t n_min = sorted_set_get_min_count(set);
    st.hashes = row_hashes(tag.bytes, tag.len);
    const uint32_t fp = st.hashes.h[0];
    const uint32_t w = static_cast<uint32_t>(hk.params.max_bucket_num);
    const uint64_t magic = hk.column_magic;
    const Bucket* sketch = hk.sketch.get();
    uint32_t maxv = 0;
    auto stage = [&](int j) noexcept {
        st.slot[j] = static_cast<size_t>(j) * w + fast_mod(st.hashes.h[j], magic, w);
        st.bucket[j] = sketch[st.slot[j]];
        update_bucket(hk, st.bucket[j], fp, count, st.bucket[j].count <= n_min, maxv);
    };
    stage(0);
    stage(1);
    stage(2);
    st.maxv = maxv;
    if (sorted_set_cardinality(set) == hk.K && (count < static_cast<uint32_t>(maxv - n_min) || maxv == n_min)) {
        write_staged(hk, st);
        return false;
    }
    return true;
}

}  // namespace tx::hk_update
