#include "metrics/st_hyperloglog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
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

}  // namespace

hll_ptr ST_hyperloglog_new(uint8_t precision) noexcept {
    if (!hll_precision_valid(precision)) return nullptr;
    try {
        auto h = std::make_unique<ST_hyperloglog>();
        h->cfg.precision = precision;
        h->registers = std::make_unique<uint32_t[]>(hll_n_words(precision));
        return h;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ST_hyperloglog_free(ST_hyperloglog* h) noexcept { hll_ptr owned(h); }

int ST_hyperloglog_add(ST_hyperloglog* h, const void* key, std::size_t keylen) noexcept {
    return hll_add_hash(h, hll_hash_key(key, keylen));
}

int ST_hyperloglog_merge(ST_hyperloglog* dst, const ST_hyperloglog* src) noexcept {
    if (dst == nullptr || src == nullptr || dst->cfg.precision != src->cfg.precision) return -1;
    const std::size_t n_words = hll_n_words(dst->cfg.precision);
    for (std::size_t i = 0; i < n_words; ++i) {
        const uint32_t a = dst->registers[i];
        const uint32_t b = src->registers[i];
        if (a == b) continue;
        uint32_t out = 0;
        for (unsigned s = 0; s < k_slots_per_word; ++s) {
            const uint32_t ra = get_slot(a, s);
            const uint32_t rb = get_slot(b, s);
            out |= (ra > rb ? ra : rb) << (k_register_bits * s);
        }
        dst->registers[i] = out;
    }
    return 0;
}

uint8_t hll_get_register(const ST_hyperloglog* h, std::size_t i) noexcept {
    return static_cast<uint8_t>(
        get_slot(h->registers[i / k_slots_per_word], static_cast<unsigned>(i % k_slots_per_word)));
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

double ST_hyperloglog_count(const ST_hyperloglog* h) noexcept {
    const unsigned p = h->cfg.precision;
    const std::size_t m_regs = std::size_t{1} << p;
    const double m = static_cast<double>(m_regs);
    const double alpha = alpha_of(p, m);

    // Harmonic sum in register order, and the number of empty registers.
    double z = 0.0;
    std::size_t v = 0;
    const std::size_t n_words = hll_n_words(p);
    for (std::size_t w = 0; w < n_words; ++w) {
        const uint32_t word = h->registers[w];
        const std::size_t first = w * k_slots_per_word;
        const unsigned slots =
            static_cast<unsigned>(m_regs - first < k_slots_per_word ? m_regs - first : k_slots_per_word);
        for (unsigned s = 0; s < slots; ++s) {
            const uint32_t r = get_slot(word, s);
            z += k_inverse_power[r];
            v += r == 0;
        }
    }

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
    for (std::size_t i = 0; i < n_words; ++i, out += 4) put_be32(out, h->registers[i]);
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

// Makes dst an exact copy of src. A cell can hold a sketch of another
// precision than its metric's (a merge builds missing cells with the source
// metric's precision), so a destination built with the container's own
// parameters is replaced by one of the source's precision rather than left
// empty.
int metric_scheme_hll_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    const ST_hyperloglog* from = src->hll;
    if (from == nullptr) return -1;
    const uint8_t p = from->cfg.precision;
    if (dst->hll == nullptr || dst->hll->cfg.precision != p) {
        hll_ptr fresh = ST_hyperloglog_new(p);
        if (fresh == nullptr) return -1;
        ST_hyperloglog_free(dst->hll);
        dst->hll = fresh.release();
    }
    std::copy_n(from->registers.get(), hll_n_words(p), dst->hll->registers.get());
    return 0;
}

bool metric_hll_blob(const metric_measure_data* data, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    if (data == nullptr || data->hll == nullptr) return false;
    return ST_hyperloglog_serialize_for_networking(data->hll, blob, blob_size);
}

}  // namespace tx
