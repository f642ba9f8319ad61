// Compact HyperLogLog sketches against the dense form and against a dense
// reference (tests/model/values.h: one byte per register, the estimate and
// the blob written from the documented formats): random streams of several
// shapes at every precision, checked as they cross from compact to dense, in
// adds, estimates (bit for bit), blobs, registers, merges of every pair of
// forms and copies; then the same through the instance API, with replicas,
// merges, forks, calibration and resets, between instances whose sketches
// start compact and instances whose sketches start dense.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "metrics/metric_types.h"
#include "metrics/st_hyperloglog.h"
#include "model/values.h"
#include "tallix/tallix.h"
#include "test_util.h"

namespace {

using test::c_text;
using test::instance_ptr;
using test::int_tag;
using test::make_instance;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A hash that lands in register idx with the given rank (1 to 65 - p).
uint64_t hash_for(unsigned p, uint64_t idx, unsigned rank) {
    const uint64_t index_bits = idx << (64 - p);
    if (rank >= 65 - p) return index_bits;
    return index_bits | (uint64_t{1} << (64 - p - rank));
}

// The reference register update of a hash.
void reference_add(model::hll& ref, uint64_t hash) {
    const unsigned p = unsigned(ref.p);
    const size_t idx = size_t(hash >> (64 - p));
    const uint64_t w = (hash << p) | (uint64_t{1} << (p - 1));
    ref.reg[idx] = std::max(ref.reg[idx], uint8_t(std::countl_zero(w) + 1));
}

// Shapes of streams: each gives the i-th hash at precision p.
struct stream {
    const char* name;
    uint64_t (*hash)(unsigned p, uint64_t i, uint64_t& rng);
};
const stream kStreams[] = {
    {"uniform", [](unsigned, uint64_t, uint64_t& rng) { return splitmix(rng); }},
    // Few keys come back often: a pool of keys drawn with a strong skew.
    {"skewed",
     [](unsigned, uint64_t i, uint64_t& rng) {
         const double u = double(splitmix(rng) >> 11) / double(uint64_t{1} << 53);
         uint64_t key = uint64_t(double(i + 1) * u * u * u);
         return splitmix(key);
     }},
    // Every index in the last 64th of the range: the table's last slots
    // overflow long before it is full.
    {"crowded at the end",
     [](unsigned p, uint64_t, uint64_t& rng) {
         const uint64_t m = uint64_t{1} << p;
         const uint64_t span = std::max<uint64_t>(m / 64, 2);
         return hash_for(p, m - 1 - splitmix(rng) % span, 1 + unsigned(splitmix(rng) % 8));
     }},
    // Ranks of every size, the highest included: sums of 2^-rank whose low
    // bits the long runs of ones round away.
    {"every rank",
     [](unsigned p, uint64_t, uint64_t& rng) {
         const uint64_t m = uint64_t{1} << p;
         return hash_for(p, splitmix(rng) % m, 1 + unsigned(splitmix(rng) % (65 - p)));
     }},
};

std::string blob_of(const ST_hyperloglog* h) {
    char* text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(tx::ST_hyperloglog_serialize_for_networking(h, &text, &len));
    c_text owned(text);
    return text != nullptr ? std::string(text, len) : std::string();
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// The sketch holds exactly the reference's registers, and answers as it does.
void expect_same(const ST_hyperloglog* h, const model::hll& ref, bool all_registers) {
    ASSERT_EQ(h->cfg.precision, ref.p);
    EXPECT_EQ(bits(tx::ST_hyperloglog_count(h)), bits(ref.estimate()));
    EXPECT_EQ(blob_of(h), ref.blob());
    if (!all_registers) return;
    for (size_t i = 0; i < ref.reg.size(); ++i) ASSERT_EQ(tx::hll_get_register(h, i), ref.reg[i]) << i;
}

// Points of a stream at which everything is compared: 0, 1, 2, 3, 5, 8, ...
std::vector<uint64_t> checkpoints(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k <= n; k = k < 3 ? k + 1 : k + k / 2) out.push_back(k);
    if (out.back() != n) out.push_back(n);
    return out;
}

// Distinct registers a stream must reach to take a compact sketch past its
// switch: more than the dense words hold registers' worth of 4-byte entries.
uint64_t stream_length(unsigned p) { return 4 * tx::hll_n_words(p) + 64; }

TEST(HllCompact, StreamsAnswerAsTheDenseFormAndTheReference) {
    for (unsigned p = 4; p <= 18; ++p) {
        for (const stream& st : kStreams) {
            SCOPED_TRACE(std::string(st.name) + " p=" + std::to_string(p));
            tx::hll_ptr compact = tx::ST_hyperloglog_new(uint8_t(p));
            tx::hll_ptr dense = tx::hll_new_dense(uint8_t(p));
            ASSERT_FALSE(tx::hll_is_dense(compact.get()));
            model::hll ref{int(p)};
            uint64_t rng = p * 1000003 + uint64_t(st.name[0]);
            const uint64_t n = stream_length(p);
            uint64_t done = 0;
            bool was_dense = false;
            for (uint64_t upto : checkpoints(n)) {
                for (; done < upto; ++done) {
                    const uint64_t h = st.hash(p, done, rng);
                    const int a = tx::hll_add_hash(compact.get(), h);
                    const int b = tx::hll_add_hash(dense.get(), h);
                    reference_add(ref, h);
                    ASSERT_EQ(a, b) << "add " << done;
                    // A dense sketch never turns back.
                    ASSERT_TRUE(!was_dense || tx::hll_is_dense(compact.get()));
                    was_dense = tx::hll_is_dense(compact.get());
                    // Never more memory than the dense form.
                    ASSERT_LE(tx::hll_allocated_bytes(compact.get()), tx::hll_allocated_bytes(dense.get()));
                }
                ASSERT_NO_FATAL_FAILURE(expect_same(compact.get(), ref, p <= 12 || upto == n));
                ASSERT_NO_FATAL_FAILURE(expect_same(dense.get(), ref, false));
                if (tx::hll_is_dense(compact.get())) continue;
                // A compact sketch holds exactly the registers that are set.
                size_t set = 0;
                for (uint8_t r : ref.reg) set += r != 0;
                ASSERT_EQ(compact->n_set, set);
            }
            const std::string name = st.name;
            if (name == "uniform" || name == "every rank") {
                EXPECT_TRUE(was_dense) << "never left the compact form";
            }
        }
    }
}

// Registers set where the sum of 2^-rank loses bits to the runs of ones
// after them: the compact form adds the ones as the dense walk does, and its
// sum comes out the same to the last bit. With 2^-38 + 2^-37 + 2^-35 at the
// front of a precision-18 sketch, the walk rounds those bits three times as
// the sum passes 2^15, 2^16 and 2^17, and keeps 2^-34 where one addition of
// all the ones would keep 2^-35. (A compact sketch's estimate is linear
// counting, which reads the zeros only; the sum is exact all the same.)
TEST(HllCompact, RegisterSumsRoundAsTheDenseWalk) {
    struct pattern {
        unsigned p;
        std::vector<std::pair<uint64_t, unsigned>> regs;  // index, rank
    };
    const pattern cases[] = {
        {18, {{0, 38}, {1, 37}, {2, 35}}},
        {18, {{0, 38}, {1, 37}, {2, 35}, {131000, 1}, {262143, 47}}},
        {18, {{0, 47}}},
        {18, {{0, 47}, {1, 46}, {262143, 47}}},
        {18, {{5, 40}, {70000, 47}, {70001, 1}, {200000, 30}}},
        {14, {{0, 42}, {1, 41}, {2, 39}}},
        {14, {{0, 51}, {3, 2}, {16383, 51}}},
        {10, {{0, 55}, {1023, 55}}},
        {4, {{0, 61}, {15, 61}}},
        {4, {{7, 61}}},
    };
    for (const pattern& c : cases) {
        tx::hll_ptr compact = tx::ST_hyperloglog_new(uint8_t(c.p));
        tx::hll_ptr dense = tx::hll_new_dense(uint8_t(c.p));
        model::hll ref{int(c.p)};
        for (const auto& [idx, rank] : c.regs) {
            const uint64_t h = hash_for(c.p, idx, rank);
            tx::hll_add_hash(compact.get(), h);
            tx::hll_add_hash(dense.get(), h);
            reference_add(ref, h);
        }
        ASSERT_FALSE(tx::hll_is_dense(compact.get())) << c.p;
        double z = 0.0;
        for (uint8_t r : ref.reg) z += std::ldexp(1.0, -int(r));
        const tx::hll_register_sum a = tx::hll_sum_registers(compact.get());
        const tx::hll_register_sum b = tx::hll_sum_registers(dense.get());
        EXPECT_EQ(bits(a.z), bits(z)) << "p=" << c.p << " first index " << c.regs[0].first;
        EXPECT_EQ(bits(b.z), bits(z)) << "p=" << c.p;
        EXPECT_EQ(a.zeros, b.zeros);
        EXPECT_EQ(bits(tx::ST_hyperloglog_count(compact.get())), bits(ref.estimate())) << c.p;
    }
    // The first pattern: the walk's sum is not the sum of one addition.
    EXPECT_NE(bits(262141.0 + 11 * std::ldexp(1.0, -38)), bits(tx::hll_sum_registers([] {
                  tx::hll_ptr h = tx::ST_hyperloglog_new(18);
                  for (auto [idx, rank] : {std::pair{0u, 38u}, {1u, 37u}, {2u, 35u}})
                      tx::hll_add_hash(h.get(), hash_for(18, idx, rank));
                  return h;
              }().get()).z));
}

// A sketch of precision p in the given form (compact turns dense by itself
// once it holds enough) holding the first n hashes of a seeded stream.
struct filled {
    tx::hll_ptr h;
    model::hll ref;
};
filled fill(unsigned p, bool dense, uint64_t n, uint64_t seed, unsigned max_rank = 0) {
    filled f{dense ? tx::hll_new_dense(uint8_t(p)) : tx::ST_hyperloglog_new(uint8_t(p)), model::hll(int(p))};
    uint64_t rng = seed;
    const uint64_t m = uint64_t{1} << p;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t h = max_rank == 0 ? splitmix(rng)
                                         : hash_for(p, splitmix(rng) % m, 1 + unsigned(splitmix(rng) % max_rank));
        tx::hll_add_hash(f.h.get(), h);
        reference_add(f.ref, h);
    }
    return f;
}

TEST(HllCompact, MergesOfEveryPairOfFormsTakeRegisterMaxima) {
    for (unsigned p : {4u, 6u, 10u, 14u, 18u}) {
        const uint64_t big = stream_length(p);
        const uint64_t sizes[] = {0, 1, 3, 40, big / 8, big / 3, big};
        for (bool dst_dense : {false, true}) {
            for (bool src_dense : {false, true}) {
                for (uint64_t na : sizes) {
                    for (uint64_t nb : sizes) {
                        // Seeds alike for some pairs: the same registers, raised in place.
                        for (bool overlap : {false, true}) {
                            SCOPED_TRACE("p=" + std::to_string(p) + (dst_dense ? " dense" : " compact") + " <- " +
                                         (src_dense ? "dense" : "compact") + " " + std::to_string(na) + " <- " +
                                         std::to_string(nb) + (overlap ? " overlapping" : ""));
                            filled a = fill(p, dst_dense, na, 11 * p + na, 6);
                            filled b = fill(p, src_dense, nb, overlap ? 11 * p + na : 13 * p + nb + 1, 9);
                            const std::string b_before = blob_of(b.h.get());
                            const bool b_form = tx::hll_is_dense(b.h.get());
                            ASSERT_EQ(tx::ST_hyperloglog_merge(a.h.get(), b.h.get()), 0);
                            ASSERT_TRUE(a.ref.merge(b.ref));
                            ASSERT_NO_FATAL_FAILURE(expect_same(a.h.get(), a.ref, p <= 10));
                            EXPECT_EQ(blob_of(b.h.get()), b_before);
                            EXPECT_EQ(tx::hll_is_dense(b.h.get()), b_form);
                            // A dense destination stays dense.
                            if (dst_dense) {
                                EXPECT_TRUE(tx::hll_is_dense(a.h.get()));
                            }
                            // The merged sketch goes on taking keys as the reference does.
                            uint64_t rng = 99;
                            for (int i = 0; i < 50; ++i) {
                                const uint64_t h = splitmix(rng);
                                tx::hll_add_hash(a.h.get(), h);
                                reference_add(a.ref, h);
                            }
                            ASSERT_NO_FATAL_FAILURE(expect_same(a.h.get(), a.ref, false));
                        }
                    }
                }
            }
        }
    }
    // Other precisions are refused, in every form, and change nothing.
    for (bool dst_dense : {false, true}) {
        for (bool src_dense : {false, true}) {
            filled a = fill(12, dst_dense, 30, 1), b = fill(10, src_dense, 30, 2);
            const std::string before = blob_of(a.h.get());
            EXPECT_EQ(tx::ST_hyperloglog_merge(a.h.get(), b.h.get()), -1);
            EXPECT_EQ(blob_of(a.h.get()), before);
        }
    }
}

TEST(HllCompact, CopiesKeepTheFormAndTheRegisters) {
    for (unsigned p : {4u, 10u, 14u, 18u}) {
        for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{100}, stream_length(p)}) {
            for (bool dense : {false, true}) {
                filled src = fill(p, dense, n, n + p);
                // Into a sketch of another precision, of either form, holding keys.
                for (bool into_dense : {false, true}) {
                    filled dst = fill(p == 4 ? 5 : p - 1, into_dense, 7, 3);
                    ASSERT_TRUE(tx::hll_copy(dst.h.get(), src.h.get()));
                    EXPECT_EQ(tx::hll_is_dense(dst.h.get()), tx::hll_is_dense(src.h.get()));
                    ASSERT_NO_FATAL_FAILURE(expect_same(dst.h.get(), src.ref, p <= 10));
                    // The copy is a sketch of its own.
                    tx::hll_add_hash(dst.h.get(), 12345);
                    ASSERT_NO_FATAL_FAILURE(expect_same(src.h.get(), src.ref, false));
                }
            }
        }
    }
}

TEST(HllCompact, SmallCellsTakeLittleMemory) {
    // One value in the record itself; a hundred at precision 14 within a
    // kilobyte; never more than the dense form at any fill.
    struct bound {
        unsigned p;
        uint64_t n;
        size_t most;
    };
    const bound bounds[] = {{14, 1, 32}, {14, 2, 32}, {14, 100, 1024}, {18, 1, 32}, {18, 100, 1024}, {10, 1, 32}};
    for (const bound& b : bounds) {
        filled f = fill(b.p, false, b.n, 5);
        EXPECT_LE(tx::hll_allocated_bytes(f.h.get()), b.most) << "p=" << b.p << " n=" << b.n;
        EXPECT_FALSE(tx::hll_is_dense(f.h.get()));
    }
}

TEST(HllCompact, TheSwitchMakesNewSketchesDense) {
    tx::hll_set_start_dense(true);
    tx::hll_ptr h = tx::ST_hyperloglog_new(14);
    tx::hll_set_start_dense(false);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(tx::hll_is_dense(h.get()));
    EXPECT_FALSE(tx::hll_is_dense(tx::ST_hyperloglog_new(14).get()));
    EXPECT_EQ(tx::hll_new_dense(3), nullptr);
    EXPECT_EQ(tx::ST_hyperloglog_new(19), nullptr);
}

// ---------------------------------------------------------------- the instance API

// The blob of a cell, or "" when it has none.
std::string cell_blob(const tallix* t, int cube, int metric, long long cell) {
    tallix_tag tag = int_tag("cell", cell);
    tallix_tag_list list = {&tag, 1};
    char* blob = nullptr;
    size_t size = 0;
    tallix_get_serialized_blob(t, cube, metric, &list, &blob, &size);
    c_text owned(blob);
    return blob != nullptr ? std::string(blob, size) : std::string();
}
double cell_estimate(const tallix* t, int cube, int metric, long long cell) {
    tallix_tag tag = int_tag("cell", cell);
    tallix_tag_list list = {&tag, 1};
    double v = -2;
    if (tallix_hll_get(t, cube, metric, &list, &v) != TX_OK) return -1;
    return v;
}

constexpr int kCells = 12;
constexpr uint8_t kPrecisions[] = {4, 10, 14};

// An instance with one cube and one HLL metric per precision in kPrecisions.
instance_ptr layout() {
    instance_ptr t = make_instance();
    EXPECT_EQ(tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0), 0);
    for (uint8_t p : kPrecisions) {
        const std::string name = std::string("p").append(std::to_string(p));
        EXPECT_GE(tallix_register_hll(t.get(), name.c_str(), p), 0);
    }
    return t;
}

// What an instance should hold: a reference sketch per metric and cell.
struct expected {
    std::vector<std::vector<model::hll>> cells;  // [metric][cell]
    std::vector<std::vector<bool>> has;
    expected() {
        for (uint8_t p : kPrecisions) {
            cells.emplace_back(kCells, model::hll(p));
            has.emplace_back(kCells, false);
        }
    }
    void merge(const expected& o) {
        for (size_t m = 0; m < cells.size(); ++m)
            for (int c = 0; c < kCells; ++c) {
                cells[m][size_t(c)].merge(o.cells[m][size_t(c)]);
                has[m][size_t(c)] = has[m][size_t(c)] || o.has[m][size_t(c)];
            }
    }
};

// Records a stream into the instance with its sketches starting in the given
// form: cell c takes a number of keys that grows with c, from none to past
// the switch at precision 10, with a skew so that keys come back.
void record(tallix* t, expected& e, bool dense, uint64_t seed) {
    tx::hll_set_start_dense(dense);
    uint64_t rng = seed;
    for (int c = 0; c < kCells; ++c) {
        const uint64_t n = c == 0 ? 0 : uint64_t(1) << (c - 1);
        tallix_tag tag = int_tag("cell", c);
        for (uint64_t i = 0; i < n; ++i) {
            const std::string key = "user-" + std::to_string(splitmix(rng) % (2 * n));
            for (size_t m = 0; m < std::size(kPrecisions); ++m) {
                ASSERT_EQ(tallix_hll_add(t, 0, int(m), &tag, 1, key.data(), key.size()), TX_OK);
                e.cells[m][size_t(c)].add(key.data(), key.size());
                e.has[m][size_t(c)] = true;
            }
        }
    }
    tx::hll_set_start_dense(false);
}

void expect_holds(const tallix* t, const expected& e) {
    for (size_t m = 0; m < std::size(kPrecisions); ++m)
        for (int c = 0; c < kCells; ++c) {
            SCOPED_TRACE("metric " + std::to_string(m) + " cell " + std::to_string(c));
            if (!e.has[m][size_t(c)]) {
                EXPECT_EQ(cell_blob(t, 0, int(m), c), "");
                continue;
            }
            const std::string blob = cell_blob(t, 0, int(m), c);
            EXPECT_EQ(blob, e.cells[m][size_t(c)].blob());
            EXPECT_EQ(bits(cell_estimate(t, 0, int(m), c)), bits(e.cells[m][size_t(c)].estimate()));
            EXPECT_EQ(bits(tallix_hll_base64_to_count(blob.c_str())), bits(e.cells[m][size_t(c)].estimate()));
        }
}

TEST(HllCompactInstance, ReplicasOfEitherFormMergeForkCalibrateAndReset) {
    for (bool aggregate_dense : {false, true}) {
        for (bool first_dense : {false, true}) {
            for (bool second_dense : {false, true}) {
                SCOPED_TRACE(std::string("aggregate ") + (aggregate_dense ? "dense" : "compact") + ", replicas " +
                             (first_dense ? "dense" : "compact") + " and " + (second_dense ? "dense" : "compact"));
                instance_ptr master = layout();
                instance_ptr a(tallix_fork(master.get())), b(tallix_fork(master.get()));
                instance_ptr agg(tallix_fork(master.get()));
                ASSERT_EQ(tallix_calibrate(master.get(), a.get()), TX_OK);
                expected ea, eb, eagg;
                ASSERT_NO_FATAL_FAILURE(record(a.get(), ea, first_dense, 1));
                ASSERT_NO_FATAL_FAILURE(record(b.get(), eb, second_dense, 2));
                ASSERT_NO_FATAL_FAILURE(record(agg.get(), eagg, aggregate_dense, 3));
                expect_holds(a.get(), ea);
                expect_holds(b.get(), eb);

                // Merged into an aggregate that holds sketches of its own, and
                // into an empty one (whose cells are copies).
                tx::hll_set_start_dense(aggregate_dense);
                instance_ptr empty(tallix_fork(master.get()));
                ASSERT_EQ(tallix_merge(agg.get(), a.get()), TX_OK);
                ASSERT_EQ(tallix_merge(agg.get(), b.get()), TX_OK);
                ASSERT_EQ(tallix_merge(empty.get(), a.get()), TX_OK);
                tx::hll_set_start_dense(false);
                eagg.merge(ea);
                eagg.merge(eb);
                expect_holds(agg.get(), eagg);
                expect_holds(empty.get(), ea);
                // The same source twice: nothing changes.
                ASSERT_EQ(tallix_merge(agg.get(), b.get()), TX_OK);
                expect_holds(agg.get(), eagg);
                // The sources are only read.
                expect_holds(a.get(), ea);
                expect_holds(b.get(), eb);

                // A calibrated replica keeps its cells; a reset one starts again.
                ASSERT_EQ(tallix_calibrate(master.get(), a.get()), TX_OK);
                expect_holds(a.get(), ea);
                tallix_reset(a.get());
                expect_holds(a.get(), expected{});
                expected again;
                ASSERT_NO_FATAL_FAILURE(record(a.get(), again, second_dense, 4));
                expect_holds(a.get(), again);
                ASSERT_EQ(tallix_merge(agg.get(), a.get()), TX_OK);
                eagg.merge(again);
                expect_holds(agg.get(), eagg);
                // A fork holds nothing; what it records is its own.
                instance_ptr f(tallix_fork(agg.get()));
                expect_holds(f.get(), expected{});
                expected ef;
                ASSERT_NO_FATAL_FAILURE(record(f.get(), ef, first_dense, 5));
                expect_holds(f.get(), ef);
                expect_holds(agg.get(), eagg);
            }
        }
    }
}

}  // namespace
