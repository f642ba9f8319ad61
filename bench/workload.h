// Shared workloads of the benchmarks: the same cell tags, the same visiting
// order and the same keys and values for the library and for every baseline.
//
// A cell carries two tags, an integer "id" and an 8-byte string "name". The
// visiting order is a concatenation of shuffled permutations of the cells, so
// each cell is visited equally often while the access pattern stays random.
// Everything is generated once per process from fixed seeds. The instance
// helpers at the end set up one counter in one cube, as every benchmark does.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tallix/tallix.h"

namespace bench {

inline constexpr size_t kSmallCells = 1'000;
inline constexpr size_t kLargeCells = 100'000;
// Length of a visiting order: at least this many visits (rounded up to whole permutations).
inline constexpr size_t kMinOrderLen = size_t{1} << 20;

inline constexpr const char* kIdTag = "id";
inline constexpr const char* kNameTag = "name";

// Histogram and HyperLogLog parameters used wherever a benchmark records such values.
inline constexpr int64_t kHistLowest = 1;
inline constexpr int64_t kHistHighest = 3'600'000'000LL;
inline constexpr int32_t kHistSigFigs = 3;
inline constexpr uint8_t kHllPrecision = 14;
inline constexpr uint64_t kHllSeed = 171;

struct cell_tags {
    std::array<char, 9> name;  // 8 bytes and a terminator
    std::array<tallix_tag, 2> tags;
};

class workload {
public:
    explicit workload(size_t n_cells, uint64_t seed = 0x7a11'1234) : cells_(n_cells) {
        std::mt19937_64 rng(seed);
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<int> letter(0, int(sizeof(kAlphabet)) - 2);
        for (size_t i = 0; i < n_cells; ++i) {
            cell_tags& c = cells_[i];
            for (size_t j = 0; j < 8; ++j) c.name[j] = kAlphabet[letter(rng)];
            c.name[8] = '\0';
            // Integers spread over a wide range, so they look like real ids (ports, user ids...).
            const long long id = static_cast<long long>(rng() % 1'000'000'007ULL) * 1000 + static_cast<long long>(i % 1000);
            c.tags[0] = make_int_tag(kIdTag, id);
            c.tags[1] = make_str_tag(kNameTag, c.name.data());
        }
        const size_t rounds = (kMinOrderLen + n_cells - 1) / n_cells;
        order_.reserve(rounds * n_cells);
        std::vector<uint32_t> perm(n_cells);
        for (size_t i = 0; i < n_cells; ++i) perm[i] = static_cast<uint32_t>(i);
        for (size_t r = 0; r < rounds; ++r) {
            std::shuffle(perm.begin(), perm.end(), rng);
            order_.insert(order_.end(), perm.begin(), perm.end());
        }
    }

    workload(const workload&) = delete;
    workload& operator=(const workload&) = delete;

    size_t size() const noexcept { return cells_.size(); }
    const tallix_tag* tags(size_t cell) const noexcept { return cells_[cell].tags.data(); }
    static constexpr size_t n_tags() noexcept { return 2; }
    long long id(size_t cell) const noexcept { return cells_[cell].tags[0].value_longlong; }
    const char* name(size_t cell) const noexcept { return cells_[cell].name.data(); }

    // The i-th visit of the random order (wraps around).
    uint32_t visit(size_t i) const noexcept { return order_[i % order_.size()]; }
    const std::vector<uint32_t>& order() const noexcept { return order_; }

    // Process-wide workloads for the two standard sizes (built on first use).
    static const workload& get(size_t n_cells) {
        if (n_cells == kSmallCells) {
            static const workload small(kSmallCells);
            return small;
        }
        static const workload large(kLargeCells);
        return large;
    }

private:
    static tallix_tag make_int_tag(const char* key, long long v) {
        tallix_tag t{};
        t.key = key;
        t.type = TAG_INTEGER;
        t.value_longlong = v;
        return t;
    }
    static tallix_tag make_str_tag(const char* key, const char* v) {
        tallix_tag t{};
        t.key = key;
        t.type = TAG_CSTRING;
        t.value_str = v;
        return t;
    }

    std::vector<cell_tags> cells_;
    std::vector<uint32_t> order_;
};

// A cursor over a visiting order, kept across benchmark iterations.
class visitor {
public:
    explicit visitor(const workload& w) : order_(w.order().data()), n_(w.order().size()) {}
    uint32_t next() noexcept {
        const uint32_t c = order_[pos_];
        if (++pos_ == n_) pos_ = 0;
        return c;
    }

private:
    const uint32_t* order_;
    size_t n_;
    size_t pos_ = 0;
};

// A Zipf 1.0 stream over 10^6 keys for the top-K cubes: key rank r (from 0)
// comes with probability proportional to 1 / (r + 1), so the 100 heaviest
// keys bring about a third of the events and the other events meet keys that
// come and go, members and newcomers alike. The keys carry the workload's two
// tags ("id", "name"), written from the key number into a caller's buffer at
// each visit (a few arithmetic steps), so that the stream costs no memory
// traffic beyond its order, which is read in sequence.
class zipf_stream {
public:
    static constexpr size_t kKeys = 1'000'000;
    static constexpr size_t kLen = size_t{1} << 22;  // visits; a power of two

    // The tags of one key, rewritten at each visit.
    struct key_tags {
        std::array<char, 9> name{};
        std::array<tallix_tag, 2> tags{};
        key_tags() {
            tags[0].key = kIdTag;
            tags[0].type = TAG_INTEGER;
            tags[1].key = kNameTag;
            tags[1].type = TAG_CSTRING;
            tags[1].value_str = name.data();
        }
        key_tags(const key_tags&) = delete;
        key_tags& operator=(const key_tags&) = delete;

        // Distinct keys get distinct ids (the mix is a bijection of 64 bits).
        const tallix_tag* of(uint32_t key) noexcept {
            uint64_t h = (uint64_t{key} + 1) * 0x9E3779B97F4A7C15ull;
            h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
            tags[0].value_longlong = static_cast<long long>(h >> 1);
            // Eight letters a .. p from the nibbles of the mix, in one step.
            const uint64_t letters = ((h >> 3) & 0x0F0F'0F0F'0F0F'0F0Full) + 0x6161'6161'6161'6161ull;
            std::memcpy(name.data(), &letters, 8);
            return tags.data();
        }
    };

    uint32_t visit(size_t i) const noexcept { return order_[i & (kLen - 1)]; }

    static const zipf_stream& get() {
        static const zipf_stream s;
        return s;
    }

private:
    zipf_stream() : order_(kLen) {
        std::vector<double> cdf(kKeys);
        double sum = 0;
        for (size_t r = 0; r < kKeys; ++r) cdf[r] = sum += 1.0 / double(r + 1);
        std::mt19937_64 rng(0x21bf'0001);
        std::uniform_real_distribution<double> u(0.0, sum);
        for (uint32_t& k : order_)
            k = static_cast<uint32_t>(std::min<size_t>(size_t(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()), kKeys - 1));
    }

    std::vector<uint32_t> order_;
};

// Pre-generated HyperLogLog keys (16 random bytes each) and histogram values
// (log-uniform between 1 and 10^9, the shape of latencies in nanoseconds).
struct value_streams {
    static constexpr size_t kLen = size_t{1} << 16;  // a power of two
    static constexpr size_t kKeyLen = 16;
    std::vector<std::array<uint8_t, kKeyLen>> keys;
    std::vector<int64_t> values;

    value_streams() : keys(kLen), values(kLen) {
        std::mt19937_64 rng(0x5eed'0001);
        for (auto& k : keys)
            for (size_t j = 0; j < kKeyLen; j += 8) {
                const uint64_t r = rng();
                std::memcpy(k.data() + j, &r, 8);
            }
        std::uniform_real_distribution<double> exp10(0.0, 9.0);
        for (auto& v : values) v = static_cast<int64_t>(std::pow(10.0, exp10(rng)));
    }

    static const value_streams& get() {
        static const value_streams s;
        return s;
    }
};

// Builds the compound key bytes of a tag array into out (which must be large
// enough): per tag the name bytes, then 8 little-endian bytes for integers and
// doubles or the string bytes. Returns the length.
inline size_t build_key_bytes(const tallix_tag* tags, size_t n, uint8_t* out) noexcept {
    uint8_t* p = out;
    for (size_t i = 0; i < n; ++i) {
        const size_t kl = std::strlen(tags[i].key);
        std::memcpy(p, tags[i].key, kl);
        p += kl;
        if (tags[i].type == TAG_CSTRING) {
            const size_t vl = std::strlen(tags[i].value_str);
            std::memcpy(p, tags[i].value_str, vl);
            p += vl;
        } else {
            std::memcpy(p, &tags[i].value_longlong, 8);  // little-endian host
            p += 8;
        }
    }
    return static_cast<size_t>(p - out);
}

// ------------------------------------------------------------ instances

struct instance_deleter {
    void operator()(tallix* t) const noexcept { tallix_free(t); }
};
using instance_ptr = std::unique_ptr<tallix, instance_deleter>;

inline const tallix_tag kCubeTags[] = {{"service", TAG_CSTRING, {.value_str = "bench"}}};

// One instance with one counter (metric 0, so also the primary metric of a
// top-K cube) and one cube.
struct counter_cube {
    instance_ptr inst;
    int cube = -1;
    int metric = -1;

    counter_cube(sampling_mode mode, size_t max_n_cell) : inst(tallix_new()) {
        if (!inst) return;
        metric = tallix_register_counter(inst.get(), "events");
        cube = tallix_create_cube(inst.get(), kCubeTags, 1, mode, max_n_cell);
    }
    explicit counter_cube(instance_ptr forked) : inst(std::move(forked)), cube(0), metric(0) {}
    bool ok() const noexcept { return inst && cube >= 0 && metric >= 0; }

    int incrby(const tallix_tag* tags, size_t n, int64_t v) noexcept {
        return tallix_counter_incrby(inst.get(), cube, metric, tags, n, v);
    }
    // Records every cell of w once; false when one is refused.
    bool fill(const workload& w, int64_t v = 1) noexcept {
        for (size_t c = 0; c < w.size(); ++c)
            if (incrby(w.tags(c), workload::n_tags(), v) != TX_OK) return false;
        return true;
    }
};

inline bool ready(benchmark::State& state, const counter_cube& cc, bool filled = true) {
    if (!cc.ok()) {
        state.SkipWithError("setting up the instance failed");
        return false;
    }
    if (!filled) {
        state.SkipWithError("recording the cells failed");
        return false;
    }
    return true;
}

}  // namespace bench
