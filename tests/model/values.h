// Reference values of the model: tags and their compound keys, HyperLogLog
// registers with their estimate and blob, histograms with their blob, and the
// Base64 text both blobs travel in. Written from the documented formats in
// plain containers; nothing here calls into the library.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "support/cr_log.h"
#include "tallix/tallix.h"

namespace model {

// ---------------------------------------------------------------- tags

struct tag {
    std::string key;
    int type = TAG_INTEGER;
    int64_t i = 0;
    double d = 0;
    std::string s;
};
using tags = std::vector<tag>;

inline void append_le64(std::string& out, uint64_t v) {
    for (int b = 0; b < 8; ++b) out.push_back(char((v >> (8 * b)) & 0xff));
}

// The canonical byte string that names a cube or a cell.
inline std::string compound_key(const tags& ts) {
    if (ts.empty()) return "no tags";
    std::string out;
    for (const tag& t : ts) {
        out += t.key;
        if (t.type == TAG_INTEGER)
            append_le64(out, uint64_t(t.i));
        else if (t.type == TAG_DOUBLE)
            append_le64(out, std::bit_cast<uint64_t>(t.d));
        else
            out += t.s;
    }
    return out;
}

// Same names and types, and values equal as same_double says.
template <class SameDouble>
bool tags_equal_by(const tags& a, const tags& b, SameDouble same_double) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        const tag& x = a[k];
        const tag& y = b[k];
        if (x.key != y.key || x.type != y.type) return false;
        if (x.type == TAG_INTEGER && x.i != y.i) return false;
        if (x.type == TAG_DOUBLE && !same_double(x.d, y.d)) return false;
        if (x.type == TAG_CSTRING && x.s != y.s) return false;
    }
    return true;
}

// Same names, types and values (doubles bit for bit): what a caller gets back.
inline bool same_tags(const tags& a, const tags& b) {
    return tags_equal_by(a, b, [](double x, double y) {
        return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    });
}

// Equality of two global tag lists as the export history sees it: doubles by
// value, with two NaNs equal.
inline bool equal_tag_values(const tags& a, const tags& b) {
    return tags_equal_by(a, b, [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

inline tags from_c(const tallix_tag* t, size_t n) {
    tags out;
    for (size_t k = 0; k < n; ++k) {
        tag m;
        m.key = t[k].key != nullptr ? t[k].key : "<null key>";
        m.type = int(t[k].type);
        if (m.type == TAG_INTEGER)
            m.i = t[k].value_longlong;
        else if (m.type == TAG_DOUBLE)
            m.d = t[k].value_double;
        else
            m.s = t[k].value_str != nullptr ? t[k].value_str : "<null value>";
        out.push_back(std::move(m));
    }
    return out;
}

// C records pointing into model tags (valid while the model tags live).
inline std::vector<tallix_tag> to_c(const tags& ts) {
    std::vector<tallix_tag> out(ts.size());
    for (size_t k = 0; k < ts.size(); ++k) {
        out[k].key = ts[k].key.c_str();
        out[k].type = tx_tag_type(ts[k].type);
        if (ts[k].type == TAG_INTEGER)
            out[k].value_longlong = ts[k].i;
        else if (ts[k].type == TAG_DOUBLE)
            out[k].value_double = ts[k].d;
        else
            out[k].value_str = ts[k].s.c_str();
    }
    return out;
}

inline std::string describe(const tags& ts) {
    std::string out = "{";
    for (const tag& t : ts) {
        if (out.size() > 1) out += ",";
        out += nlohmann::json(t.key).dump(-1, ' ', true) + "=";
        char buf[64];
        if (t.type == TAG_INTEGER)
            std::snprintf(buf, sizeof buf, "%lld", (long long)t.i);
        else if (t.type == TAG_DOUBLE)
            std::snprintf(buf, sizeof buf, "%a", t.d);
        if (t.type == TAG_CSTRING)
            out += nlohmann::json(t.s).dump(-1, ' ', true);
        else
            out += buf;
    }
    return out + "}";
}

// ---------------------------------------------------------------- Base64

inline std::string base64(const std::vector<uint8_t>& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        for (int k = 3; k >= 0; --k) out.push_back(abc[(v >> (6 * k)) & 63]);
    }
    if (in.size() - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// ---------------------------------------------------------------- HyperLogLog

struct bias_tables {
    std::vector<std::vector<double>> raw, bias;  // indexed by precision - 4

    static const bias_tables& get() {
        static const bias_tables t = load();
        return t;
    }

private:
    static bias_tables load() {
        std::ifstream in(TALLIX_HLLPP_DATA);
        if (!in) throw std::runtime_error("cannot read " TALLIX_HLLPP_DATA);
        const nlohmann::json j = nlohmann::json::parse(in);
        bias_tables t;
        for (int p = 4; p <= 18; ++p) {
            t.raw.push_back(j["raw_estimate"][std::to_string(p)].get<std::vector<double>>());
            t.bias.push_back(j["bias"][std::to_string(p)].get<std::vector<double>>());
        }
        return t;
    }
};

struct hll {
    int p = 4;
    std::vector<uint8_t> reg;

    explicit hll(int precision) : p(precision), reg(size_t(1) << precision, 0) {}

    void add(const void* key, size_t len) {
        const uint64_t h = XXH3_64bits_withSeed(key, len, 171);
        const size_t idx = size_t(h >> (64 - p));
        const uint64_t w = (h << p) | (uint64_t(1) << (p - 1));
        const uint8_t rank = uint8_t(std::countl_zero(w) + 1);
        reg[idx] = std::max(reg[idx], rank);
    }

    // False (and nothing changes) for another precision.
    bool merge(const hll& o) {
        if (o.p != p) return false;
        for (size_t i = 0; i < reg.size(); ++i) reg[i] = std::max(reg[i], o.reg[i]);
        return true;
    }

    double estimate() const {
        const double m = double(reg.size());
        double alpha;
        if (p == 4)
            alpha = 0.673;
        else if (p == 5)
            alpha = 0.697;
        else if (p == 6)
            alpha = 0.709;
        else
            alpha = 0.7213 / (1.079 / m + 1);
        double z = 0.0;
        size_t v = 0;
        for (uint8_t r : reg) {
            z += std::pow(2.0, -double(r));
            v += r == 0;
        }
        double e = (1 / z) * (m * (alpha * m));
        if (e <= 5 * m) e -= bias(e);
        if (e <= 5 * m / 2 && v > 0) return m * test::cr_log(m / double(v));  // correctly rounded
        return e;
    }

    std::string blob() const {
        const size_t words = (reg.size() + 4) / 5;
        std::vector<uint8_t> b(4 * words + 9, 0);
        b[0] = 1;
        b[1] = uint8_t(p);
        for (size_t w = 0; w < words; ++w) {
            uint32_t word = 0;
            for (size_t k = 0; k < 5 && 5 * w + k < reg.size(); ++k) word |= uint32_t(reg[5 * w + k]) << (6 * k);
            for (int byte = 0; byte < 4; ++byte) b[2 + 4 * w + size_t(byte)] = uint8_t(word >> (24 - 8 * byte));
        }
        return base64(b);
    }

private:
    double bias(double e) const {
        const auto& t = bias_tables::get();
        const std::vector<double>& k = t.raw[size_t(p - 4)];
        const std::vector<double>& b = t.bias[size_t(p - 4)];
        const int n = p == 4 ? 80 : p == 5 ? 160 : 200;
        int low = 0, high = n - 1, res = -1;
        while (low < high) {
            const int mid = (low + high) / 2;
            if (e > k[size_t(mid)])
                low = mid + 1;
            else if (k[size_t(mid)] != e)
                high = mid - 1;
            else {
                res = mid;
                break;
            }
        }
        if (res < 0) res = low;
        if (res == 0) return b[0];
        if (size_t(res) >= b.size()) return b.back();
        return (b[size_t(res) - 1] + b[size_t(res)]) / 2;
    }
};

// ---------------------------------------------------------------- histogram
//
// HdrHistogram's slot layout and answers, written out from its published
// description (nothing here calls HdrHistogram_c). With u = floor(log2(lowest
// trackable value)) and s = ceil(log2(2 * 10^figures)), bucket 0 holds 2^s
// slots of width 2^u from 0; every later bucket b = 1, 2, ... doubles the
// width to 2^(u+b) and holds only its upper 2^(s-1) slots, the values from
// 2^(s-1+u+b) to 2^(s+u+b) - 1. Buckets go on until one ends above the highest
// trackable value. A value v lies in bucket b = max(0, bit_width(v >> u) - s),
// at slot b * 2^(s-1) + (v >> (u + b)).

struct hdr_layout {
    int64_t lowest = 1, highest = 2;
    int32_t figures = 1;
    int unit = 0;        // u
    int sub_bits = 1;    // s
    int64_t half = 1;    // 2^(s-1), the slots of every bucket after the first
    int32_t buckets = 1;
    int32_t slots = 0;   // 2^s + (buckets - 1) * 2^(s-1)

    // s for 1 to 5 figures: 5, 8, 11, 15, 18.
    static int sub_bits_for(int32_t sf) {
        int64_t single_unit = 2;
        for (int k = 0; k < sf; ++k) single_unit *= 10;
        return int(std::bit_width(uint64_t(single_unit - 1)));  // ceil(log2)
    }
    static int unit_for(int64_t lo) { return int(std::bit_width(uint64_t(lo))) - 1; }

    // Lowest at least 1, 1 to 5 figures, highest at least twice the lowest,
    // and u + s - 1 at most 61, so that every slot's value fits 63 bits.
    static bool buildable(int64_t lo, int64_t hi, int32_t sf) {
        if (lo < 1 || sf < 1 || sf > 5 || hi / 2 < lo) return false;
        return unit_for(lo) + sub_bits_for(sf) - 1 <= 61;
    }

    hdr_layout(int64_t lo, int64_t hi, int32_t sf) : lowest(lo), highest(hi), figures(sf) {
        if (!buildable(lo, hi, sf)) throw std::runtime_error("model histogram cannot be built");
        sub_bits = sub_bits_for(sf);
        unit = unit_for(lo);
        half = int64_t{1} << (sub_bits - 1);
        // The last bucket b ends at 2^(s+u+b), which must exceed the highest value.
        buckets = std::max(1, int(std::bit_width(uint64_t(hi))) - sub_bits - unit + 1);
        slots = int32_t((buckets + 1) * half);
    }

    int bucket_of(int64_t v) const {
        return std::max(0, int(std::bit_width(uint64_t(v) >> unit)) - sub_bits);
    }
    // Slot of a value (at least 0); may lie past the last slot.
    int64_t slot_of(int64_t v) const {
        const int b = bucket_of(v);
        return b * half + int64_t(uint64_t(v) >> (unit + b));
    }
    // The lowest value of a slot.
    int64_t value_of(int64_t slot) const {
        const int b = int(std::max<int64_t>(0, slot / half - 1));
        return (slot - b * half) << (unit + b);
    }
    int64_t lowest_equivalent(int64_t v) const { return value_of(slot_of(v)); }
    // The highest value of v's slot (the top slot ends at 2^63 - 1).
    int64_t highest_equivalent(int64_t v) const {
        return int64_t(uint64_t(lowest_equivalent(v)) + (uint64_t{1} << (unit + bucket_of(v))) - 1);
    }
};

struct hist {
    hdr_layout layout;
    std::vector<int64_t> counts;
    int64_t total = 0;

    static bool buildable(int64_t lo, int64_t hi, int32_t sf) { return hdr_layout::buildable(lo, hi, sf); }

    hist(int64_t lo, int64_t hi, int32_t sf) : layout(lo, hi, sf), counts(size_t(layout.slots), 0) {}

    // Adds n values of v's slot; false (nothing changes) when v is negative
    // or its slot lies past the last one.
    bool add(int64_t v, int64_t n) {
        if (v < 0) return false;
        const int64_t slot = layout.slot_of(v);
        if (slot >= layout.slots) return false;
        counts[size_t(slot)] = int64_t(uint64_t(counts[size_t(slot)]) + uint64_t(n));
        total = int64_t(uint64_t(total) + uint64_t(n));
        return true;
    }

    // Values above the range count as its highest value; negative ones are refused.
    bool record(int64_t v) { return add(std::min(v, layout.highest), 1); }

    // Every slot of the source adds its count at its lowest value; what the
    // destination has no slot for is dropped.
    void merge(const hist& o) {
        for (int32_t i = 0; i < o.layout.slots; ++i)
            if (o.counts[size_t(i)] != 0) add(o.layout.value_of(i), o.counts[size_t(i)]);
    }

    // The highest value of the first slot at which the running count reaches
    // (p / 100) * total, rounded half up, and at least 1. Below 0 asks for the
    // first recorded slot and above 100 (or NaN) for the last. Percentile 0
    // too answers its slot's highest value, as the HdrHistogram_c built here
    // does (later versions answer it with the lowest). An empty histogram
    // answers 0.
    int64_t percentile(double p) const {
        if (total == 0) return 0;
        if (p < 0.0) p = 0.0;
        const double q = p < 100.0 ? p : 100.0;
        const double want = (q / 100) * double(total) + 0.5;
        const int64_t n = std::max<int64_t>(1, want >= double(total) ? total : int64_t(want));
        int64_t running = 0;
        for (int32_t i = 0; i < layout.slots; ++i) {
            running += counts[size_t(i)];
            if (running >= n) return layout.highest_equivalent(layout.value_of(i));
        }
        return 0;
    }

    // Non-empty slots whose lowest value is at most v.
    int64_t count_le(int64_t v) const {
        int64_t n = 0;
        for (int32_t i = 0; i < layout.slots && layout.value_of(i) <= v; ++i) n += counts[size_t(i)] != 0;
        return n;
    }

    std::string blob() const {
        // Up to the highest non-empty slot (slot 0 when all are empty).
        int32_t limit = layout.slots;
        while (limit > 1 && counts[size_t(limit - 1)] == 0) --limit;
        std::vector<uint8_t> payload;
        auto put = [&](int64_t v) {
            uint64_t z = (uint64_t(v) << 1) ^ uint64_t(v >> 63);
            for (int b = 0; b < 8; ++b) {
                const bool more = (z >> 7) != 0;
                payload.push_back(uint8_t((z & 0x7f) | (more ? 0x80 : 0)));
                z >>= 7;
                if (!more) return;
            }
            payload.push_back(uint8_t(z));
        };
        for (int32_t i = 0; i < limit;) {
            const int64_t c = counts[size_t(i++)];
            if (c != 0) {
                put(c);
                continue;
            }
            int64_t k = 1;
            while (i < limit && counts[size_t(i)] == 0) ++k, ++i;
            put(-k);
        }
        std::vector<uint8_t> b;
        auto be = [&](uint64_t v, int bytes) {
            for (int k = bytes - 1; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
        };
        be(0x1C849313u, 4);
        be(uint32_t(payload.size()), 4);
        be(0, 4);  // normalizing index offset
        be(uint32_t(layout.figures), 4);
        be(uint64_t(layout.lowest), 8);
        be(uint64_t(layout.highest), 8);
        be(std::bit_cast<uint64_t>(1.0), 8);  // conversion ratio
        b.insert(b.end(), payload.begin(), payload.end());
        b.insert(b.end(), 7, 0);
        return base64(b);
    }
};

using value = std::variant<int64_t, hll, hist>;

// Folds one value into another of the same metric: counters add (wrapping),
// sketches unite (only at one precision), histograms add.
inline void merge_value(value& dst, const value& src) {
    if (auto* c = std::get_if<int64_t>(&dst))
        *c = int64_t(uint64_t(*c) + uint64_t(std::get<int64_t>(src)));
    else if (auto* s = std::get_if<hll>(&dst))
        s->merge(std::get<hll>(src));
    else
        std::get<hist>(dst).merge(std::get<hist>(src));
}

}  // namespace model
