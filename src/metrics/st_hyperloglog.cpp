#include "metrics/st_hyperloglog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "hllpp_bias_tables.h"
#include "metrics/hll_hash.h"
#include "metrics/hll_log.h"
#include "metrics/metric_types.h"
#include "utils/base64.h"
#include "utils/byte_order.h"
#include "utils/c_api.h"

namespace tx {

namespace {

constexpr unsigned k_slots_per_word = hll_slots_per_word;
constexpr unsigned k_register_bits = hll_register_bits;
constexpr uint32_t k_register_mask = hll_register_mask;

// 2^-r for every value a six-bit register can hold (exact powers of two).
constexpr std::array<double, 64> make_inverse_powers() {
    std::array<double, 64> t{};
    double v = 1.0;
    for (auto& x : t) {
        x = v;
        v /= 2.0;
    }
    return t;
}
constexpr std::array<double, 64> k_inverse_power = make_inverse_powers();

inline uint32_t get_slot(uint32_t word, unsigned slot) noexcept {
    return (word >> (k_register_bits * slot)) & k_register_mask;
}

double alpha_of(unsigned p, double m) noexcept {
    switch (p) {
        case 4: return 0.673;
        case 5: return 0.697;
        case 6: return 0.709;
        default: return 0.7213 / (1.079 / m + 1.0);
    }
}

std::atomic<bool> g_start_dense{false};

// ---- compact tables

constexpr uint32_t entry_index(uint32_t e) noexcept { return e >> k_register_bits; }
constexpr uint32_t entry_rank(uint32_t e) noexcept { return e & k_register_mask; }
constexpr uint32_t make_entry(uint32_t idx, uint32_t rank) noexcept { return (idx << k_register_bits) | rank; }

constexpr std::size_t home_slot(uint32_t idx, std::size_t n_slots, unsigned p) noexcept {
    return hll_home_slot(idx, n_slots, p);
}

// Entries a table of n slots takes before it grows: all of a small one
// (a scan of a few slots costs nothing), three quarters of the home slots of
// a larger one. Ordered linear probing stops an unsuccessful lookup at the
// first larger entry, so a miss costs what a hit does; at this load a lookup
// reads about two slots, while beyond it the runs lengthen and a lookup
// costs more than a dense register update (bench/hll_compact_bench.cpp).
constexpr std::size_t max_fill(std::size_t n_slots) noexcept {
    return n_slots <= 10 ? n_slots : hll_home_slots(n_slots) * 3 / 4;
}
// The largest slot count whose bytes, with the allocator's 8-byte header,
// fill the same 16-byte granule of the heap as n slots: memory the
// allocator would hand out anyway.
constexpr std::size_t fill_granule(std::size_t n) noexcept { return ((4 * n + 8 + 15) / 16 * 16 - 8) / 4; }
// The next table size: about half as large again.
constexpr std::size_t next_slots(std::size_t n) noexcept { return fill_granule(std::max(n + n / 2, n + 2)); }
// A table of n slots is kept only while it is smaller than the dense words.
constexpr bool compact_fits(std::size_t n, unsigned p) noexcept { return n < hll_n_words(p); }

static_assert(next_slots(hll_inline_slots) == 6 && next_slots(6) == 10);
// Slot counts and register counts of compact tables fit the record's 16-bit fields.
static_assert(hll_n_words(hll_max_precision) <= 65535);

// Calls f(index, rank) for every register that is set, in index order.
template <typename F>
void for_each_set(const ST_hyperloglog* h, F&& f) {
    const unsigned p = h->cfg.precision;
    if (hll_is_dense(h)) {
        const std::size_t m = std::size_t{1} << p;
        const std::size_t n_words = hll_n_words(p);
        const uint32_t* words = hll_words(h);
        for (std::size_t w = 0; w < n_words; ++w) {
            const uint32_t word = words[w];
            if (word == 0) continue;
            const std::size_t first = w * k_slots_per_word;
            for (unsigned s = 0; s < k_slots_per_word && first + s < m; ++s)
                if (const uint32_t r = get_slot(word, s)) f(static_cast<uint32_t>(first + s), r);
        }
        return;
    }
    const uint32_t* slots = hll_slots(h);
    for (std::size_t s = 0; s < h->n_slots; ++s)
        if (const uint32_t e = slots[s]) f(entry_index(e), entry_rank(e));
}

// Lays the entries that gen yields (gen(put) calls put(entry) in ascending
// order) into out, n_slots zeroed slots, each at the first slot from its home
// on past the one before: the one layout ordered linear probing gives these
// entries. False when they run past the last slot.
template <typename Gen>
bool lay_out(uint32_t* out, std::size_t n_slots, unsigned p, Gen&& gen) {
    std::size_t next = 0;
    bool fits = true;
    gen([&](uint32_t e) {
        const std::size_t s = std::max(next, home_slot(entry_index(e), n_slots, p));
        if (s >= n_slots) {
            fits = false;
            return;
        }
        out[s] = e;
        next = s + 1;
    });
    return fits;
}

// Replaces h's registers by the n entries gen yields (ascending, as for
// lay_out; gen may read h, which stays as it was until the end): a compact
// table of at least min_slots slots, or the dense words when no compact
// table smaller than them holds the entries (or when dense is asked). False,
// with h unchanged, when memory runs out.
template <typename Gen>
bool rebuild(ST_hyperloglog* h, std::size_t n, std::size_t min_slots, bool dense, Gen&& gen) noexcept {
    const unsigned p = h->cfg.precision;
    try {
        std::size_t n_slots = hll_inline_slots;
        while (n_slots < min_slots || max_fill(n_slots) < n) n_slots = next_slots(n_slots);
        for (; !dense && compact_fits(n_slots, p); n_slots = next_slots(n_slots)) {
            if (n_slots <= hll_inline_slots) {
                uint32_t local[hll_inline_slots] = {};
                if (!lay_out(local, n_slots, p, gen)) continue;
                h->words.reset();
                std::copy_n(local, hll_inline_slots, h->inline_slots);
            } else {
                auto slots = std::make_unique<uint32_t[]>(n_slots);
                if (!lay_out(slots.get(), n_slots, p, gen)) continue;
                h->words = std::move(slots);
            }
            h->n_slots = static_cast<uint16_t>(n_slots);
            h->n_set = static_cast<uint16_t>(n);
            return true;
        }
        auto words = std::make_unique<uint32_t[]>(hll_n_words(p));
        gen([&](uint32_t e) {
            const uint32_t idx = entry_index(e);
            words[idx / k_slots_per_word] |= entry_rank(e) << (k_register_bits * (idx % k_slots_per_word));
        });
        h->words = std::move(words);
        h->n_slots = 0;
        h->n_set = 0;
        std::fill_n(h->inline_slots, hll_inline_slots, 0u);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Yields h's compact entries, ascending.
auto compact_entries(const ST_hyperloglog* h) {
    return [h](auto&& put) {
        const uint32_t* slots = hll_slots(h);
        for (std::size_t s = 0; s < h->n_slots; ++s)
            if (slots[s] != 0) put(slots[s]);
    };
}

// Register-wise maximum of a compact dst and src (either form).
int merge_into_compact(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept {
    uint32_t* slots = hll_slots(dst);
    const std::size_t n_slots = dst->n_slots;
    // Registers of src that dst does not hold yet.
    std::size_t n_new = 0;
    {
        std::size_t s = 0;
        for_each_set(src, [&](uint32_t idx, uint32_t) {
            while (s < n_slots && (slots[s] == 0 || entry_index(slots[s]) < idx)) ++s;
            if (s == n_slots || entry_index(slots[s]) != idx) ++n_new;
        });
    }
    if (n_new == 0) {  // every register of src is already held: raised in place
        std::size_t s = 0;
        for_each_set(src, [&](uint32_t idx, uint32_t rank) {
            while (entry_index(slots[s]) != idx || slots[s] == 0) ++s;
            if (rank > entry_rank(slots[s])) slots[s] = make_entry(idx, rank);
        });
        return 0;
    }
    // The union of both, ascending, each register at the larger rank.
    auto both = [src, slots, n_slots](auto&& put) {
        std::size_t s = 0;
        for_each_set(src, [&](uint32_t idx, uint32_t rank) {
            for (; s < n_slots && (slots[s] == 0 || entry_index(slots[s]) < idx); ++s)
                if (slots[s] != 0) put(slots[s]);
            if (s < n_slots && entry_index(slots[s]) == idx) {
                put(make_entry(idx, std::max(rank, entry_rank(slots[s]))));
                ++s;
            } else {
                put(make_entry(idx, rank));
            }
        });
        for (; s < n_slots; ++s)
            if (slots[s] != 0) put(slots[s]);
    };
    return rebuild(dst, std::size_t{dst->n_set} + n_new, n_slots, false, both) ? 0 : kMergeNoMemory;
}

// z plus k ones, exactly as k additions of 1.0 in turn give it. The sum of
// z and k is exact (no bit of either lost, which the error term of Knuth's
// two-sum shows) exactly when every partial sum z + j is exact: their lowest
// set bit is that of z and none is larger. Then one addition gives it;
// otherwise the ones are added one by one, as the dense estimate adds them.
double add_ones(double z, std::size_t k) noexcept {
    if (k == 0) return z;
    const double b = static_cast<double>(k);
    const double s = z + b;
    const double bv = s - z;
    const double err = (z - (s - bv)) + (b - bv);
    if (err == 0.0) return s;
    for (; k > 0; --k) z += k_inverse_power[0];
    return z;
}

}  // namespace

void hll_set_start_dense(bool on) noexcept { g_start_dense.store(on, std::memory_order_relaxed); }
bool hll_start_dense() noexcept { return g_start_dense.load(std::memory_order_relaxed); }

hll_ptr hll_new_dense(uint8_t precision) noexcept {
    if (!hll_precision_valid(precision)) return nullptr;
    try {
        auto h = std::make_unique<ST_hyperloglog>();
        h->cfg.precision = precision;
        h->words = std::make_unique<uint32_t[]>(hll_n_words(precision));
        return h;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

hll_ptr ST_hyperloglog_new(uint8_t precision) noexcept {
    if (hll_start_dense()) return hll_new_dense(precision);
    if (!hll_precision_valid(precision)) return nullptr;
    try {
        auto h = std::make_unique<ST_hyperloglog>();
        h->cfg.precision = precision;
        h->n_slots = hll_inline_slots;
        return h;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ST_hyperloglog_free(ST_hyperloglog* h) noexcept { hll_ptr owned(h); }

int ST_hyperloglog_add(ST_hyperloglog* h, const void* key, std::size_t keylen) noexcept {
    return hll_add_hash(h, hll_hash_key(key, keylen));
}

int hll_compact_insert(ST_hyperloglog* h, std::size_t q, uint32_t entry) noexcept {
    const std::size_t n_slots = h->n_slots;
    uint32_t* slots = hll_slots(h);
    if (h->n_set < max_fill(n_slots)) {
        // The run from q shifts up by one into the first empty slot after it.
        std::size_t e = q;
        while (e < n_slots && slots[e] != 0) ++e;
        if (e < n_slots) {
            std::memmove(slots + q + 1, slots + q, (e - q) * sizeof *slots);
            slots[q] = entry;
            ++h->n_set;
            return 1;
        }
    }
    // Full, or the run reaches the last slot: a larger table (or the dense
    // words) with the entry in its place.
    auto with_entry = [h, entry](auto&& put) {
        bool done = false;
        compact_entries(h)([&](uint32_t e) {
            if (!done && e > entry) {
                put(entry);
                done = true;
            }
            put(e);
        });
        if (!done) put(entry);
    };
    return rebuild(h, std::size_t{h->n_set} + 1, next_slots(n_slots), false, with_entry) ? 1 : -1;
}

bool hll_densify(ST_hyperloglog* h) noexcept {
    if (hll_is_dense(h)) return true;
    return rebuild(h, h->n_set, 0, true, compact_entries(h));
}

int ST_hyperloglog_merge(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept {
    if (dst == nullptr || src == nullptr || dst->cfg.precision != src->cfg.precision) return -1;
    if (!hll_is_dense(dst)) return merge_into_compact(dst, src);
    uint32_t* out = hll_words(dst);
    if (!hll_is_dense(src)) {
        for_each_set(src, [out](uint32_t idx, uint32_t rank) {
            uint32_t& word = out[idx / k_slots_per_word];
            const unsigned shift = k_register_bits * (idx % k_slots_per_word);
            if (rank > ((word >> shift) & k_register_mask))
                word = (word & ~(k_register_mask << shift)) | (rank << shift);
        });
        return 0;
    }
    const uint32_t* in = hll_words(src);
    const std::size_t n_words = hll_n_words(dst->cfg.precision);
    for (std::size_t i = 0; i < n_words; ++i) {
        const uint32_t a = out[i];
        const uint32_t b = in[i];
        if (a == b) continue;
        uint32_t merged = 0;
        for (unsigned s = 0; s < k_slots_per_word; ++s) {
            const uint32_t ra = get_slot(a, s);
            const uint32_t rb = get_slot(b, s);
            merged |= (ra > rb ? ra : rb) << (k_register_bits * s);
        }
        out[i] = merged;
    }
    return 0;
}

bool hll_copy(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept {
    const unsigned p = src->cfg.precision;
    try {
        std::unique_ptr<uint32_t[]> words;
        if (hll_is_dense(src)) {
            words = std::make_unique_for_overwrite<uint32_t[]>(hll_n_words(p));
            std::copy_n(hll_words(src), hll_n_words(p), words.get());
        } else if (src->n_slots > hll_inline_slots) {
            words = std::make_unique_for_overwrite<uint32_t[]>(src->n_slots);
            std::copy_n(hll_slots(src), src->n_slots, words.get());
        }
        dst->cfg = src->cfg;
        dst->n_set = src->n_set;
        dst->n_slots = src->n_slots;
        dst->words = std::move(words);
        std::copy_n(src->inline_slots, hll_inline_slots, dst->inline_slots);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::size_t hll_allocated_bytes(const ST_hyperloglog* h) noexcept {
    std::size_t n = sizeof *h;
    if (hll_is_dense(h)) n += 4 * hll_n_words(h->cfg.precision);
    else if (h->n_slots > hll_inline_slots) n += 4 * std::size_t{h->n_slots};
    return n;
}

uint8_t hll_get_register(const ST_hyperloglog* h, std::size_t i) noexcept {
    if (hll_is_dense(h))
        return static_cast<uint8_t>(
            get_slot(hll_words(h)[i / k_slots_per_word], static_cast<unsigned>(i % k_slots_per_word)));
    const uint32_t idx = static_cast<uint32_t>(i);
    const uint32_t* slots = hll_slots(h);
    for (std::size_t s = home_slot(idx, h->n_slots, h->cfg.precision); s < h->n_slots && slots[s] != 0; ++s) {
        if (entry_index(slots[s]) == idx) return static_cast<uint8_t>(entry_rank(slots[s]));
        if (entry_index(slots[s]) > idx) break;
    }
    return 0;
}

hll_bias_data hll_bias_tables(unsigned precision) noexcept {
    if (!hll_precision_valid(precision)) return {};
    const hllpp::bias_table& t = hllpp::tables[precision - hll_min_precision];
    return {{t.raw_estimate, t.length}, {t.bias, t.length}};
}

double hll_bias_estimate(unsigned precision, double e) noexcept {
    const hll_bias_data t = hll_bias_tables(precision);
    if (t.raw_estimate.empty()) return 0.0;
    // Sample points searched: 80 at p = 4 and 160 at p = 5 (one past their
    // tables), 200 otherwise. The bisection reads only points below n - 1, so
    // it stays inside every table; the published raw estimates are not
    // strictly increasing (two small inversions each at p = 5 and 6), and the
    // search needs no order to terminate within bounds.
    const long n = precision == 4 ? 80 : precision == 5 ? 160 : 200;
    long low = 0;
    long high = n - 1;
    long result = -1;
    while (low < high) {
        const long mid = (low + high) / 2;
        const double k = t.raw_estimate[static_cast<std::size_t>(mid)];
        if (e > k) {
            low = mid + 1;
        } else if (k != e) {
            high = mid - 1;
        } else {
            result = mid;
            break;
        }
    }
    if (result < 0) result = low;

    const std::size_t r = static_cast<std::size_t>(result);
    if (r == 0) return t.bias[0];
    if (r >= t.bias.size()) return t.bias.back();
    return (t.bias[r - 1] + t.bias[r]) / 2.0;
}

hll_register_sum hll_sum_registers(const ST_hyperloglog* h) noexcept {
    const unsigned p = h->cfg.precision;
    const std::size_t m_regs = std::size_t{1} << p;
    double z = 0.0;
    std::size_t v = 0;
    if (hll_is_dense(h)) {
        const uint32_t* words = hll_words(h);
        const std::size_t n_words = hll_n_words(p);
        for (std::size_t w = 0; w < n_words; ++w) {
            const uint32_t word = words[w];
            const std::size_t first = w * k_slots_per_word;
            const unsigned slots =
                static_cast<unsigned>(m_regs - first < k_slots_per_word ? m_regs - first : k_slots_per_word);
            for (unsigned s = 0; s < slots; ++s) {
                const uint32_t r = get_slot(word, s);
                z += k_inverse_power[r];
                v += r == 0;
            }
        }
    } else {
        // The same sum, bit for bit: each run of empty registers adds its
        // ones as the dense walk adds them, one register after the other.
        std::size_t next = 0;
        for_each_set(h, [&](uint32_t idx, uint32_t r) {
            z = add_ones(z, idx - next);
            z += k_inverse_power[r];
            next = idx + 1;
        });
        z = add_ones(z, m_regs - next);
        v = m_regs - h->n_set;
    }
    return {z, v};
}

double ST_hyperloglog_count(const ST_hyperloglog* h) noexcept {
    const unsigned p = h->cfg.precision;
    const std::size_t m_regs = std::size_t{1} << p;
    const double m = static_cast<double>(m_regs);
    const double alpha = alpha_of(p, m);

    // A compact sketch holds fewer registers than a fifth of m: its raw
    // estimate stays below m, and linear counting answers. Its sum is
    // nevertheless that of the dense walk, so nothing rests on this.
    const auto [z, v] = hll_sum_registers(h);
    double e = (1.0 / z) * (m * (alpha * m));
    if (e <= 5.0 * m) e -= hll_bias_estimate(p, e);
    if (e <= 5.0 * m / 2.0 && v > 0) return m * hll_log(m / static_cast<double>(v));
    // No large-range correction: with a 64-bit hash, collisions stay
    // negligible at every count the registers can express.
    return e;
}

std::size_t ST_hyperloglog_serialized_size(const ST_hyperloglog* h) noexcept {
    return 4 * hll_n_words(h->cfg.precision) + 8;
}

bool ST_hyperloglog_serialize_for_networking(const ST_hyperloglog* h, char** text,
                                             std::size_t* len) noexcept {
    *text = nullptr;
    *len = 0;
    const unsigned p = h->cfg.precision;
    const std::size_t n_words = hll_n_words(p);
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(hll_blob_bytes(p), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    bytes[0] = hll_blob_version;
    bytes[1] = static_cast<uint8_t>(p);
    uint8_t* out = bytes.data() + 2;
    if (hll_is_dense(h)) {
        const uint32_t* words = hll_words(h);
        for (std::size_t i = 0; i < n_words; ++i, out += 4) put_be32(out, words[i]);
    } else {
        // Entries in index order fill the words one after the other.
        std::size_t word_index = 0;
        uint32_t word = 0;
        for_each_set(h, [&](uint32_t idx, uint32_t r) {
            if (idx / k_slots_per_word != word_index) {
                put_be32(out + 4 * word_index, word);
                word_index = idx / k_slots_per_word;
                word = 0;
            }
            word |= r << (k_register_bits * (idx % k_slots_per_word));
        });
        put_be32(out + 4 * word_index, word);
    }
    *text = b64_encode(bytes.data(), bytes.size(), len);
    return *text != nullptr;
}

// ------------------------------------------------ row of the operation table

bool metric_scheme_hll_new(metric_measure_data* out, const metric_parameter* para) noexcept {
    out->hll = nullptr;
    if (para == nullptr) return false;
    hll_ptr h = ST_hyperloglog_new(para->hll.precision);
    if (h == nullptr) return false;
    out->hll = h.release();
    return true;
}

void metric_scheme_hll_free(metric_measure_data* data) noexcept {
    ST_hyperloglog_free(data->hll);
    data->hll = nullptr;
}

int metric_scheme_hll_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    return ST_hyperloglog_merge(dst->hll, src->hll);
}

// Makes dst an exact copy of src, in src's form. A cell can hold a sketch of
// another precision than its metric's (a merge builds missing cells with the
// source metric's precision), so a destination built with the container's
// own parameters takes the source's precision rather than staying empty.
int metric_scheme_hll_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    if (src->hll == nullptr || dst->hll == nullptr) return -1;
    return hll_copy(dst->hll, src->hll) ? 0 : -1;
}

bool metric_hll_blob(const metric_measure_data* data, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    if (data == nullptr || data->hll == nullptr) return false;
    return ST_hyperloglog_serialize_for_networking(data->hll, blob, blob_size);
}

}  // namespace tx
