// The reference of a top-K cube's cell map: the HeavyKeeper sketch (rows of
// fingerprinted buckets that decay with the caller's rand()), its member set
// (a bounded min-heap with living and dying entries and fixed tie rules),
// the cell ids the cube hands out, copies, resets and the merge of two
// sketches. Written from the documented algorithms in plain containers;
// nothing here calls into the library, so a test that seeds rand() alike
// before each update of both can compare them bucket for bucket.
//
// Keys are compound-key byte strings. Each entry also carries a Label, given
// when the entry is made and kept while it lives (revivals included), the
// way the library keeps the tags a key was first recorded with.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace model::topk {

inline constexpr uint32_t kBucketMax = 0xFFFFFFFFu;  // bucket counts saturate here
inline constexpr uint32_t kMemberMax = 0xFFFFFFFEu;  // member counts saturate here

inline uint32_t saturating_add(uint32_t a, uint32_t b) {
    const uint64_t s = uint64_t(a) + b;
    return s > kBucketMax ? kBucketMax : uint32_t(s);
}

// Seeded 32-bit FNV-1a of a compound key.
inline uint32_t fnv1a(const std::string& bytes, uint32_t seed) {
    uint32_t h = 0x811C9DC5u + 15u * seed;
    for (unsigned char b : bytes) h = (h ^ b) * 0x01000193u;
    return h;
}

struct shape {
    int rows = 0;
    int width = 0;
    double base = 0;
    bool operator==(const shape&) const = default;
};

// The default shape of a sketch for K >= 1 members.
inline shape default_shape(int K) {
    const int k = std::min(K, 1000);
    const double L = std::log(double(k)) / 2.3;
    const int m = int(double(k) * L * 2);
    shape s;
    s.rows = L < 3.0 ? 3 : int(L);
    s.base = 1.17;
    s.width = m < 150 ? 150 : (m > 600 ? m / 4 + 450 : m);
    return s;
}

struct bucket {
    uint32_t fp = 0;
    uint32_t count = 0;
    bool operator==(const bucket&) const = default;
};

// Outcomes of member_set::insert.
enum insert_result : int { kAlreadyMember = -1, kRefused = 0, kInserted = 1, kEvicting = 2, kRevived = 3 };

// The bounded member set: a min-heap by count in an array (the parent of slot
// i is slot (i - 1) / 2) and an index from key to slot. A dying entry (left
// by a reset) keeps its slot and key, counts 0 and is invisible to lookups.
template <class Label>
class member_set {
public:
    struct entry {
        std::string key;
        Label label{};
        uint32_t count = 0;  // 0 while dying
        int cell = -1;
        bool dying = false;
    };

    explicit member_set(int capacity) : capacity_(capacity) {}

    int living() const { return living_; }
    bool full() const { return heap_.size() >= size_t(capacity_); }
    uint32_t min_count() const { return heap_.empty() ? 0 : heap_[0].count; }
    // The heap array, slot by slot.
    const std::vector<entry>& slots() const { return heap_; }

    // The key's entry, living or dying, or null.
    const entry* find(const std::string& key) const {
        auto it = where_.find(key);
        return it == where_.end() ? nullptr : &heap_[it->second];
    }
    const entry* living_entry(const std::string& key) const {
        const entry* e = find(key);
        return e != nullptr && !e->dying ? e : nullptr;
    }
    void set_cell(const std::string& key, int cell) { heap_[where_.at(key)].cell = cell; }

    // A key that is not a living member: revived in place when it has a
    // dying entry (never evicting, never compared); else it takes a free
    // slot, or the root's when the root counts less than `cnt` (the root's
    // cell goes to *popped when it was living); else it is refused.
    insert_result insert(const std::string& key, const Label& label, uint32_t cnt, int cell, int* popped) {
        if (auto it = where_.find(key); it != where_.end()) {
            entry& e = heap_[it->second];
            if (!e.dying) return kAlreadyMember;
            e.dying = false;
            e.count = std::min(cnt, kMemberMax);
            e.cell = cell;
            ++living_;
            adjust(it->second);
            return kRevived;
        }
        bool evicted = false;
        if (full()) {
            if (min_count() >= cnt) return kRefused;
            entry root = pop();
            if (!root.dying) {
                *popped = root.cell;
                evicted = true;
            }
        }
        push(entry{key, label, std::min(cnt, kMemberMax), cell, false});
        ++living_;
        return evicted ? kEvicting : kInserted;
    }

    // Raises a living member's count to `v` when that is more, saturating,
    // and re-sifts it (also when saturation left the count as it was).
    void raise(const std::string& key, uint32_t v) {
        const size_t slot = where_.at(key);
        if (v <= heap_[slot].count) return;
        heap_[slot].count = std::min(v, kMemberMax);
        adjust(slot);
    }

    void reset() {
        for (entry& e : heap_) {
            e.dying = true;
            e.count = 0;
        }
        living_ = 0;
    }

    // A set of the same capacity with the living members, inserted in slot order.
    member_set copy_living() const {
        member_set out(capacity_);
        for (const entry& e : heap_) {
            if (e.dying) continue;
            out.push(e);
            ++out.living_;
        }
        return out;
    }

    // Slots of the living members, highest count first, lower cell id first
    // among equal counts (entries taken in slot order, then sorted).
    std::vector<size_t> ranked() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < heap_.size(); ++i)
            if (!heap_[i].dying) out.push_back(i);
        std::sort(out.begin(), out.end(), [&](size_t a, size_t b) {
            if (heap_[a].count != heap_[b].count) return heap_[a].count > heap_[b].count;
            return heap_[a].cell < heap_[b].cell;
        });
        return out;
    }

    // Adds a member to a set with room (a merge rebuilding its set).
    void push_member(entry e) {
        e.count = std::min(e.count, kMemberMax);
        push(std::move(e));
        ++living_;
    }

private:
    static size_t parent(size_t i) { return (i - 1) / 2; }

    void place(size_t hole, entry&& e) {
        where_[e.key] = hole;
        heap_[hole] = std::move(e);
    }
    // A node equal to its parent stays below it.
    void sift_up(size_t hole, entry&& e) {
        while (hole > 0 && e.count < heap_[parent(hole)].count) {
            const size_t p = parent(hole);
            place(hole, std::move(heap_[p]));
            hole = p;
        }
        place(hole, std::move(e));
    }
    // From the right child: the left one only when strictly smaller; a node
    // equal to the child it meets keeps sinking below it.
    void sift_down(size_t hole, entry&& e) {
        const size_t size = heap_.size();
        size_t child = 2 * (hole + 1);
        while (child <= size) {
            if (child == size || heap_[child - 1].count < heap_[child].count) --child;
            if (e.count < heap_[child].count) break;
            place(hole, std::move(heap_[child]));
            hole = child;
            child = 2 * (hole + 1);
        }
        place(hole, std::move(e));
    }
    // Counts only rise in place (a revival starts from a dying 0), so an
    // entry is re-sifted downwards.
    void adjust(size_t i) {
        entry e = std::move(heap_[i]);
        sift_down(i, std::move(e));
    }
    void push(entry e) {
        heap_.emplace_back();
        sift_up(heap_.size() - 1, std::move(e));
    }
    entry pop() {
        entry root = std::move(heap_[0]);
        where_.erase(root.key);
        entry last = std::move(heap_.back());
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0, std::move(last));
        if (!root.dying) --living_;
        return root;
    }

    int capacity_;
    int living_ = 0;
    std::vector<entry> heap_;
    std::unordered_map<std::string, size_t> where_;
};

template <class Label>
class sketch {
public:
    using set_type = member_set<Label>;

    explicit sketch(int K)
        : K_(K), shape_(default_shape(K)), buckets_(size_t(shape_.rows) * size_t(shape_.width)), set_(K) {}

    int K() const { return K_; }
    const shape& dims() const { return shape_; }
    const std::vector<bucket>& buckets() const { return buckets_; }
    const set_type& members() const { return set_; }
    set_type& members() { return set_; }

    // Bucket index of a key in a row.
    size_t slot(const std::string& key, int row) const {
        const uint32_t h = fnv1a(key, uint32_t(row));
        return size_t(row) * size_t(shape_.width) + h % uint32_t(shape_.width);
    }
    // The largest count among the key's buckets that hold its fingerprint.
    uint32_t estimate(const std::string& key) const {
        const uint32_t fp = fnv1a(key, 0);
        uint32_t v = 0;
        for (int j = 0; j < shape_.rows; ++j) {
            const bucket& b = buckets_[slot(key, j)];
            if (b.fp == fp) v = std::max(v, b.count);
        }
        return v;
    }

    // One update of weight w; a newcomer (or a revived entry) takes cell id
    // `offered`. *popped: the cell id of the living member it evicted, or -1.
    void add(const std::string& key, const Label& label, uint32_t w, int offered, int* popped) {
        *popped = -1;
        const bool living = set_.living_entry(key) != nullptr;
        if (w == 0) {
            // The buckets stay; only a free place takes the key.
            int ignored = -1;
            if (!living && set_.living() < K_) set_.insert(key, label, 0, offered, &ignored);
        } else {
            const uint32_t n_min = set_.min_count();
            const uint32_t fp = fnv1a(key, 0);
            uint32_t maxv = 0;
            for (int j = 0; j < shape_.rows; ++j) {
                bucket& b = buckets_[slot(key, j)];
                if (b.fp == fp) {
                    if (b.count <= n_min || living) {
                        b.count = saturating_add(b.count, w);
                        maxv = std::max(maxv, b.count);
                    }
                } else if (decays(b, w)) {
                    if (w > b.count) {
                        b = bucket{fp, w};
                        maxv = std::max(maxv, w);
                    } else {
                        b.count -= w;
                    }
                }
            }
            if (living) {
                set_.raise(key, maxv);
            } else if (!(set_.living() == K_ && (w < uint32_t(maxv - n_min) || maxv == n_min))) {
                int p = -1;
                if (set_.insert(key, label, maxv, offered, &p) == kEvicting) *popped = p;
            }
        }
    }

    void reset() {
        std::fill(buckets_.begin(), buckets_.end(), bucket{});
        set_.reset();
    }

    // The library's copy: the buckets, and a set of the living members only.
    sketch duplicate() const {
        sketch out(*this);
        out.set_ = set_.copy_living();
        return out;
    }

    struct merge_ids {
        std::vector<int> popped;           // dest cell ids evicted by the merge
        std::vector<int> src, dest;        // src member src[i] lives in dest as dest[i]
        int last_given = -1;               // the largest id handed out, or -1
    };

    // Merges src into this sketch; false (nothing changes) for another K or shape.
    bool merge(const sketch& src, merge_ids& out) {
        if (K_ != src.K_ || !(shape_ == src.shape_)) return false;
        for (size_t i = 0; i < buckets_.size(); ++i) {
            bucket& d = buckets_[i];
            const bucket& s = src.buckets_[i];
            if (d.fp == s.fp)
                d.count = saturating_add(d.count, s.count);
            else if (d.count < s.count)
                d = s;  // ties stay with dest
        }
        // Both member lists, highest count first, read before the rebuild.
        std::vector<typename set_type::entry> dest_members, src_members;
        for (size_t i : set_.ranked()) dest_members.push_back(set_.slots()[i]);
        for (size_t i : src.set_.ranked()) src_members.push_back(src.set_.slots()[i]);

        set_type rebuilt(K_);
        std::vector<int> used;
        for (auto& m : dest_members) {
            if (m.cell >= 0) used.push_back(m.cell);
            m.count = estimate(m.key);
            rebuilt.push_member(m);
        }
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());

        int last = -1;
        int pos = 0;
        for (const auto& m : src_members) {
            const auto* in_dest = set_.living_entry(m.key);
            int p = pos;
            if (in_dest != nullptr) {
                if (m.cell < 0) continue;  // no values to bring
                if (in_dest->cell >= 0) {
                    out.src.push_back(m.cell);
                    out.dest.push_back(in_dest->cell);
                    continue;
                }
                // A dest member held without a cell gets one, if it is still held.
                if (rebuilt.find(m.key) == nullptr) continue;
                const int c = next_unused_id(used, last, &p);
                rebuilt.set_cell(m.key, c);
                last = c;
                pos = p;
                out.src.push_back(m.cell);
                out.dest.push_back(c);
                continue;
            }
            const int c = next_unused_id(used, last, &p);
            int evicted = -1;
            const insert_result r = rebuilt.insert(m.key, m.label, estimate(m.key), c, &evicted);
            if (r == kEvicting && evicted >= 0) out.popped.push_back(evicted);
            if (r == kRefused) continue;
            last = c;
            pos = p;
            if (m.cell < 0) continue;  // held without a cell in src: no values, but a cell here
            out.src.push_back(m.cell);
            out.dest.push_back(c);
        }
        set_ = std::move(rebuilt);
        out.last_given = last;
        return true;
    }

    // The smallest id above `last` that is not in the ascending list `used`,
    // walking on from *pos (kept by the caller only when the id is taken).
    static int next_unused_id(const std::vector<int>& used, int last, int* pos) {
        const int n = int(used.size());
        if (n == 0) return last < 0 ? 0 : last + 1;
        const int largest = used.back();
        if (*pos >= n) return last > largest ? last + 1 : largest + 1;
        int i = last + 1;
        for (int p = *pos; p < n; ++p) {
            if (used[size_t(p)] == i) {
                ++i;
            } else if (used[size_t(p)] > i) {
                *pos = p;
                return i;
            }
        }
        *pos = n;
        return largest + 1;
    }

private:
    // Whether an update of weight w wears down a bucket that another key holds.
    bool decays(const bucket& b, uint32_t w) const {
        if (b.count == 0) return true;
        const double x = double(b.count) / double(w);
        if (x > 250.0) return false;
        const double r = double(std::rand()) / 2147483647.0;
        return std::pow(shape_.base, -x) > r;
    }

    int K_;
    shape shape_;
    std::vector<bucket> buckets_;
    set_type set_;
};

// A top-K cube's cell map: the sketch decides membership, the map hands out
// cell ids. Members admitted without an id are held without a cell (-1).
template <class Label>
class cell_map {
public:
    explicit cell_map(int K) : sketch_(K) {}

    const sketch<Label>& sk() const { return sketch_; }
    int next_id() const { return next_; }

    // The weight an occurrence gives: nothing for <= 0, saturating beyond 32 bits.
    static uint32_t weight_of(int64_t occurrence) {
        if (occurrence <= 0) return 0;
        return occurrence >= int64_t{kBucketMax} ? kBucketMax : uint32_t(occurrence);
    }

    // The cell id the next newcomer takes, or -1 when none is left: the next
    // id, never given out since the last reset, until 8 K ids (within the
    // int range) are used up; after that the smallest id below that space
    // that no living member holds. This is the one place that rule lives.
    int newcomer_id() const {
        const int64_t space = std::min<int64_t>(8 * int64_t(sketch_.K()), INT32_MAX);
        if (next_ < space) return next_;
        std::vector<int> held;
        for (const auto& e : sketch_.members().slots())
            if (!e.dying && e.cell >= 0) held.push_back(e.cell);
        std::sort(held.begin(), held.end());
        int64_t i = 0;
        for (int h : held) {
            if (h == i)
                ++i;
            else if (h > i)
                break;
        }
        return i < space ? int(i) : -1;
    }

    struct added {
        int cell;     // the key's cell id, or -1 (no cell: the recording is refused)
        int evicted;  // the cell id whose member this update evicted, or -1
    };
    added add(const std::string& key, const Label& label, int64_t occurrence) {
        const int id = newcomer_id();
        const auto* before = sketch_.members().living_entry(key);
        if (before != nullptr && before->cell >= 0) {
            // A member with a cell keeps it (and evicts nothing).
            const int cell = before->cell;
            int ignored = -1;
            sketch_.add(key, label, weight_of(occurrence), cell, &ignored);
            return {cell, -1};
        }
        int popped = -1;
        sketch_.add(key, label, weight_of(occurrence), id, &popped);
        if (sketch_.members().living_entry(key) == nullptr) return {-1, -1};
        // A newcomer or a revived entry, now under `id`; or a member held
        // without a cell, which takes `id` (none while the rule above gives
        // -1 to every newcomer once the ids are used up).
        sketch_.members().set_cell(key, id);
        if (id >= 0 && id == next_) ++next_;
        return {id, popped};
    }

    // Living members, with or without a cell.
    int cardinality() const { return sketch_.members().living(); }

    struct cell {
        int id;
        std::string key;
        Label label;
    };
    // The members with a cell, by cell id.
    std::vector<cell> cells() const {
        std::vector<cell> out;
        for (const auto& e : sketch_.members().slots())
            if (!e.dying && e.cell >= 0) out.push_back({e.cell, e.key, e.label});
        std::sort(out.begin(), out.end(), [](const cell& a, const cell& b) { return a.id < b.id; });
        return out;
    }

    void reset() {
        sketch_.reset();
        next_ = 0;
    }

    // The library's copy: the living members under their ids, the same next id.
    cell_map duplicate() const {
        cell_map out(*this);
        out.sketch_ = sketch_.duplicate();
        return out;
    }

    // Merges src in. Afterwards no newcomer is offered an id the merge gave out.
    bool merge(const cell_map& src, typename sketch<Label>::merge_ids& out) {
        if (!sketch_.merge(src.sketch_, out)) return false;
        next_ = std::max(next_, out.last_given + 1);
        return true;
    }

private:
    sketch<Label> sketch_;
    int next_ = 0;
};

}  // namespace model::topk
