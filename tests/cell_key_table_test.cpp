// The comprehensive cell map against the form it had before its slots held
// short keys: a map of stored keys to (id, dying) entries, with the same add,
// find, reset and copy steps. Both are fed the same random operations and
// must give the same ids, the same cells by id, and the same key objects
// (a revived entry keeps the tags of the call that created it).
#include <gtest/gtest.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tags/cell_manager.h"
#include "test_util.h"

using namespace tx;

namespace {

// The cell map as it was: the map of stored keys, with the id table beside.
class reference_cell_map {
public:
    explicit reference_cell_map(int32_t limit) : limit_(limit) {}

    int add(const tag_key_view& key) {
        auto it = map_.find(key);
        if (it != map_.end() && !it->second.dying) return it->second.cell_id;
        if (int32_t(ids_.size()) >= limit_) return -1;
        const int32_t id = int32_t(ids_.size());
        if (it != map_.end())
            it->second = {id, false};
        else
            it = map_.emplace(stored_key::make(key), entry{id, false}).first;
        ids_.push_back(it->first.ref());
        return id;
    }
    int find(const tag_key_view& key) const {
        auto it = map_.find(key);
        return it == map_.end() || it->second.dying ? -1 : it->second.cell_id;
    }
    void reset() {
        ids_.clear();
        boost::unordered::erase_if(map_, [](auto& e) {
            if (e.second.dying) return true;
            e.second.dying = true;
            return false;
        });
    }
    size_t entries() const { return map_.size(); }
    const std::vector<key_ref>& ids() const { return ids_; }

private:
    struct entry {
        int32_t cell_id;
        bool dying;
    };
    boost::unordered_flat_map<stored_key, entry, key_hash, key_equal> map_;
    std::vector<key_ref> ids_;
    int32_t limit_;
};

std::string bytes_of(key_ref k) { return std::string(reinterpret_cast<const char*>(k.bytes()), k.len()); }

// The tags a key gives back, as text with their types.
std::string tags_of(key_ref k) {
    tallix_tag* tags = nullptr;
    size_t n = 0;
    if (!k.to_tallix_tags(&tags, &n)) return "(failed)";
    std::ostringstream os;
    test::print_tags(os, tags, n);
    tallixtag_list_free(tags, n);
    return os.str();
}

// Random tag arrays whose keys run from 0 bytes to past the slots' inline
// limit and far beyond; integer 0 and double 0.0 under one name share their
// bytes, as do "ab"+"c" and "a"+"bc".
struct key_source {
    std::mt19937_64 rng;
    std::deque<std::string> strings;  // kept alive (and in place) for the tags
    compound_key_buffer buf;

    explicit key_source(uint64_t seed) : rng(seed) {}

    std::vector<tallix_tag> tags(size_t pool) {
        const uint64_t k = rng() % pool;
        std::mt19937_64 shape(k);  // the same k gives the same key bytes
        std::vector<tallix_tag> out;
        const size_t n = shape() % 4;
        for (size_t i = 0; i < n; ++i) {
            strings.push_back(std::string(shape() % 3, 'n'));
            const char* name = strings.back().c_str();
            switch (shape() % 3) {
                case 0: {
                    const long long v = shape() % 3 == 0 ? 0 : (long long)(shape() % 50);
                    // Which type holds the value is the caller's, not the key's.
                    if (v == 0 && rng() % 2 == 0)
                        out.push_back(test::dbl_tag(name, 0.0));
                    else
                        out.push_back(test::int_tag(name, v));
                    break;
                }
                case 1: out.push_back(test::dbl_tag(name, double(shape() % 7))); break;
                default: {
                    const size_t len = shape() % 3 == 0 ? 20 + shape() % 40 : shape() % 12;
                    strings.push_back(std::string(len, char('a' + shape() % 3)));
                    out.push_back(test::str_tag(name, strings.back().c_str()));
                }
            }
        }
        return out;
    }
};

void expect_same(const cell_manager& cm, const reference_cell_map& ref) {
    ASSERT_EQ(cell_manager_get_cardinality(cm), int(ref.ids().size()));
    ASSERT_EQ(cm.comprehensive_tag_id_map.size(), ref.entries());
    int32_t len = 0;
    const key_ref* slots = cell_manager_dump(cm, &len);
    ASSERT_EQ(size_t(len), ref.ids().size());
    for (int32_t i = 0; i < len; ++i) {
        ASSERT_TRUE(slots[i]);
        EXPECT_EQ(bytes_of(slots[i]), bytes_of(ref.ids()[size_t(i)])) << "cell " << i;
        EXPECT_EQ(tags_of(slots[i]), tags_of(ref.ids()[size_t(i)])) << "cell " << i;
        EXPECT_EQ(cell_manager_find(cm, slots[i].view()), i);
    }
}

TEST(CellKeyTable, AnswersAsTheEarlierMapThroughAddsResetsAndCopies) {
    struct plan {
        uint64_t seed;
        int32_t limit;
        size_t pool;  // distinct keys
        int ops;
    };
    // Small pools keep small tables crowded (long runs, wrapping at the
    // end); the large one grows the table many times.
    for (const plan& p : {plan{1, 1 << 30, 12, 3000}, plan{2, 40, 90, 5000}, plan{3, 1 << 30, 3000, 30000},
                          plan{4, 700, 5000, 20000}}) {
        SCOPED_TRACE(p.seed);
        key_source src(p.seed);
        auto cm = cell_manager_new(SAMPLING_MODE_COMPREHENSIVE, p.limit);
        reference_cell_map ref(p.limit);
        for (int op = 0; op < p.ops; ++op) {
            const uint64_t what = src.rng() % 1000;
            if (what < 3) {
                cell_manager_reset(*cm);
                ref.reset();
                continue;
            }
            if (what < 5) {
                // The copy takes over; it continues from the source's ids.
                std::unique_ptr<cell_manager> copy = cell_manager_copy(*cm);
                ref = [&] {
                    reference_cell_map fresh(p.limit);
                    for (key_ref k : ref.ids()) fresh.add(k.view());
                    return fresh;
                }();
                cm = std::move(copy);
                expect_same(*cm, ref);
                continue;
            }
            const std::vector<tallix_tag> tags = src.tags(p.pool);
            const tag_key_view key = src.buf.build(tags.data(), tags.size());
            if (what < 300)
                ASSERT_EQ(cell_manager_find(*cm, key), ref.find(key)) << "op " << op;
            else
                ASSERT_EQ(cell_manager_add_cell(*cm, key), ref.add(key)) << "op " << op;
            if (op % 1000 == 0) expect_same(*cm, ref);
            src.strings.clear();
        }
        expect_same(*cm, ref);
    }
}

// Keys beyond the inline limit are compared through their stored block after
// their hash; many of them under one hash, and short keys beside them, are
// told apart, survive resets that move the runs, and grow with the table.
TEST(CellKeyTable, LongKeysUnderOneHashAreToldApart) {
    cell_key_table table;
    std::vector<std::string> texts;
    std::map<std::string, int32_t> want;
    auto view_of = [](const std::string& s, uint32_t hashv) {
        return tag_key_view{reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()), hashv, nullptr, 0,
                            nullptr, 0};
    };
    for (int i = 0; i < 200; ++i) {
        // 28 bytes and more: held keys; all of them with the hash 7.
        std::string s = std::string(28 + i % 5, 'x') + std::to_string(i);
        table.reserve(table.size() + 1);
        table.insert(stored_key::make(view_of(s, 7)), i);
        want[s] = i;
    }
    for (auto& [s, id] : want) {
        const cell_key_table::slot* e = table.find(view_of(s, 7));
        ASSERT_NE(e, nullptr) << s;
        EXPECT_EQ(e->cell_id, id);
        EXPECT_EQ(table.find(view_of(s, 8)), nullptr);  // another hash is another key
        EXPECT_EQ(bytes_of(table.key_of(*e)), s);
    }
    EXPECT_EQ(table.find(view_of(std::string(40, 'x'), 7)), nullptr);
    // Give half of them an id again, then end two periods: the rest go.
    table.end_period();
    for (auto& [s, id] : want)
        if (id % 2 == 0) table.revive(*table.find(view_of(s, 7)), id);
    table.end_period();
    EXPECT_EQ(table.size(), 100u);
    for (auto& [s, id] : want) {
        const cell_key_table::slot* e = table.find(view_of(s, 7));
        if (id % 2 == 0) {
            ASSERT_NE(e, nullptr) << s;
            EXPECT_EQ(e->cell_id, cell_key_table::kDying);
        } else {
            EXPECT_EQ(e, nullptr) << s;
        }
    }
    table.end_period();
    EXPECT_TRUE(table.empty());
}

}  // namespace

// Growth by half and, from 2^18 slots on, by a quarter: every key stays
// found, and the table is never fuller than 7/8.
TEST(CellKeyTable, GrowsPastAQuarterMillionSlots) {
    cell_key_table table;
    compound_key_buffer buf;
    tallix_tag tag = test::int_tag("k", 0);  // the views point to it
    auto key = [&](long long i) {
        tag.value_longlong = i * 7919;
        return buf.build(&tag, 1);
    };
    constexpr int kKeys = 300000;
    for (int i = 0; i < kKeys; ++i) {
        table.reserve(table.size() + 1);
        table.insert(stored_key::make(key(i)), i);
        ASSERT_LE(table.size() * 8, table.capacity() * 7);
    }
    EXPECT_GT(table.capacity(), size_t{1} << 18);
    for (int i = 0; i < kKeys; ++i) {
        const cell_key_table::slot* e = table.find(key(i));
        ASSERT_NE(e, nullptr) << i;
        ASSERT_EQ(e->cell_id, i);
    }
    EXPECT_EQ(table.find(key(-1)), nullptr);
}
