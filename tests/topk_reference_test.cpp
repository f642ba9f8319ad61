// The top-K cell map against its reference (tests/model/topk.h): seeded runs
// of weighted recordings, merges, copies and resets fed to both, with rand()
// seeded alike before each update of either. After every step the two must
// hold the same buckets, the same member heap slot for slot (counts, cell ids,
// dying entries), the same cell table and next id, and must have answered
// alike (cell ids, evictions, the merge's id lists).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/topk_compare.h"
#include "support/figures.h"
#include "topk_keys.h"

namespace {

using model::topk::bytes_of;
using model::topk::difference;

struct no_label {};
using ref_map = model::topk::cell_map<no_label>;

struct map_pair {
    std::unique_ptr<tx::cell_manager> lib;
    ref_map ref;
};

std::string list(const std::vector<int>& v) {
    std::ostringstream o;
    o << "{";
    for (size_t i = 0; i < v.size(); ++i) o << (i > 0 ? " " : "") << v[i];
    o << "}";
    return o.str();
}

map_pair make_pair_of(int K) { return {tx::cell_manager_new(SAMPLING_MODE_TOPK, K), ref_map(K)}; }

struct run_options {
    int K;
    size_t keys;
    int steps;
};

// One seeded run over three maps of the same K and one of another K.
// Returns the number of steps checked; a failure stops the run.
int run(uint64_t seed, const run_options& opt) {
    std::mt19937_64 gen(seed);
    auto below = [&](uint64_t n) { return n == 0 ? 0 : gen() % n; };
    std::vector<std::string> values;
    for (size_t i = 0; i < opt.keys; ++i) values.push_back(std::to_string(i));
    const auto keys = topk_test::make_keys(values);
    std::vector<map_pair> maps;
    for (int i = 0; i < 3; ++i) maps.push_back(make_pair_of(opt.K));
    maps.push_back(make_pair_of(opt.K == 1 ? 2 : opt.K - 1));  // merges with it change nothing

    int step = 0;
    auto fail = [&](size_t m, const std::string& what, const std::string& d) {
        ADD_FAILURE() << "seed " << seed << " K " << opt.K << " step " << step << " (" << what << ", map " << m
                      << "): " << d;
        return false;
    };
    auto check = [&](size_t m, const std::string& what) {
        const std::string d = difference(*maps[m].lib, maps[m].ref);
        return d.empty() || fail(m, what, d);
    };
    // One recording into both, rand() seeded alike for each.
    auto add = [&](size_t m, size_t k, int64_t occurrence) {
        const unsigned s = unsigned(gen());
        std::srand(s);
        int lib_evicted = -2;
        const int lib_cell = tx::cell_manager_add_cell_topk(*maps[m].lib, keys[k].view(), occurrence, &lib_evicted);
        std::srand(s);
        const auto want = maps[m].ref.add(bytes_of(keys[k].view()), no_label{}, occurrence);
        const std::string what = "add key " + values[k] + " weight " + std::to_string(occurrence);
        if (lib_cell != want.cell || lib_evicted != want.evicted) {
            std::ostringstream o;
            o << "library cell " << lib_cell << " evicted " << lib_evicted << ", reference cell " << want.cell
              << " evicted " << want.evicted;
            return fail(m, what, o.str());
        }
        return check(m, what);
    };
    for (; step < opt.steps; ++step) {
        const uint64_t r = below(1000);
        // Map 3 (another K) only takes part in merges.
        const size_t m = size_t(below(r >= 900 && r < 960 ? 4 : 3));
        if (r < 890) {
            // A few heavy keys, many light ones; weight 1 most of the time.
            const size_t k = below(100) < 30 ? size_t(below(5)) : size_t(below(keys.size()));
            static const int64_t odd[] = {0, -3, 26, 250, 1000, 100000, 4294967295, int64_t{1} << 32};
            const uint64_t w = below(100);
            const int64_t occurrence = w < 60 ? 1 : w < 75 ? 0 : w < 95 ? 2 + int64_t(below(39)) : odd[below(8)];
            if (!add(m, k, occurrence)) return step;
        } else if (r < 900) {
            // Newcomers heavy enough to displace members, one after another:
            // a small K runs out of ids.
            for (int i = 0; i < std::min(8 * opt.K + 2, 50); ++i)
                if (!add(m, size_t(below(keys.size())), 100000 + int64_t(step) * 64 + i)) return step;
        } else if (r < 960) {
            const size_t from = size_t(below(4));
            if (from == m) continue;
            std::vector<int> popped{-9}, old_ids{-9}, added{-9};
            const int rc = tx::cell_manager_merge_topk(*maps[m].lib, *maps[from].lib, popped, old_ids, added);
            model::topk::sketch<no_label>::merge_ids ids;
            const bool merged = maps[m].ref.merge(maps[from].ref, ids);
            const std::string what = "merge of map " + std::to_string(from);
            if ((rc == 0) != merged || popped != ids.popped || old_ids != ids.src || added != ids.dest) {
                fail(m, what,
                     "library " + std::to_string(rc) + " popped " + list(popped) + " pairs " + list(old_ids) + " -> " +
                         list(added) + ", reference " + (merged ? "0" : "-1") + " popped " + list(ids.popped) +
                         " pairs " + list(ids.src) + " -> " + list(ids.dest));
                return step;
            }
            if (!check(m, what) || !check(from, what + " (source)")) return step;
        } else if (r < 970) {
            const size_t from = size_t(below(3));
            if (from == m) continue;
            maps[m].lib = tx::cell_manager_copy(*maps[from].lib);
            maps[m].ref = maps[from].ref.duplicate();
            if (!check(m, "copy of map " + std::to_string(from))) return step;
        } else {
            tx::cell_manager_reset(*maps[m].lib);
            maps[m].ref.reset();
            if (!check(m, "reset")) return step;
        }
    }
    return step;
}

TEST(TopkReference, LibraryHoldsWhatTheReferenceHolds) {
    // Small K runs out of ids between resets (members held without a cell);
    // 40 keeps 150 columns; 100 and 200 widen the rows.
    const run_options runs[] = {{1, 10, 3000},   {2, 16, 3000},    {3, 200, 4000},
                                {8, 300, 6000},  {40, 400, 6000},  {100, 1500, 6000},
                                {200, 3000, 4000}};
    long long checked = 0;
    for (const run_options& opt : runs) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const int steps = run(seed * 7919 + uint64_t(opt.K), opt);
            checked += steps;
            if (steps < opt.steps) return;
        }
    }
    figures::report("top-K sketch operations checked against the model", checked);
}

}  // namespace
