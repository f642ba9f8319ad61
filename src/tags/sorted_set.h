// The bounded member set of the HeavyKeeper sketch.
//
// At most `set_size` tag keys, each with a 32-bit count and the cell id its
// owner attached. The smallest count sits at the root of a min-heap (O(1) to
// read, O(log K) to remove or re-sift); a hash map finds any member by its key,
// hashed with the key's stored hash value.
//
// A reset does not free anything: every entry becomes *dying* (count 0,
// invisible to every query) and keeps its slot, its key and its memory. A
// dying entry whose key comes back is revived in place; one that reaches the
// root while a newcomer needs room is the first to go.
//
// An entry stores count + 1 (0 marks a dying entry), so the largest count a
// member holds is 4294967294: larger counts saturate there.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tags/minheap.h"
#include "tags/my_ut_hash.h"

namespace tx {

// The largest count a member can hold.
inline constexpr uint32_t kSortedSetMaxCount = 0xFFFFFFFEu;

struct entry_data {
    stored_key key;  // the set's own copy of the member's tag key
    int cell_id = -1;
    // fnv1a_hash3 of the key, set with it: the sketch's fingerprint and row
    // columns of a member are read from here instead of rehashing its key.
    fnv1a_triple hashes{};
};

struct heap_entry {
    int index = 0;     // current heap slot
    uint32_t key = 0;  // stored value: count + 1, or 0 for a dying entry
    entry_data value;
};

// One living member as the dump lists it. `tag` is borrowed from the set.
struct sorted_set_member {
    uint32_t count;
    const stored_key* tag;
    int cell_id;
    fnv1a_triple hashes;  // the entry's hashes of `tag`
};

struct sorted_set_entry_hash {
    using is_transparent = void;
    using is_avalanching = void;
    size_t operator()(const heap_entry* e) const noexcept { return spread_key_hash(e->value.key.hashv()); }
    size_t operator()(const tag_key_view& v) const noexcept { return spread_key_hash(v.hashv); }
};

struct sorted_set_entry_eq {
    using is_transparent = void;
    bool operator()(const heap_entry* a, const heap_entry* b) const noexcept {
        return a == b || a->value.key.equals(b->value.key);
    }
    bool operator()(const heap_entry* a, const tag_key_view& v) const noexcept {
        return a->value.key.equals(v);
    }
    bool operator()(const tag_key_view& v, const heap_entry* a) const noexcept {
        return a->value.key.equals(v);
    }
};

struct sorted_set {
    explicit sorted_set(int set_size);
    sorted_set(const sorted_set&) = delete;
    sorted_set& operator=(const sorted_set&) = delete;

    // The entries in heap order. Sifted through sorted_set_slots, never
    // through the heap's callbacks (left null).
    minheap heap;
    // The count of the entry in each slot of `heap` (0 for a dying one), kept
    // beside its pointer: a sift compares counts here and reaches into an
    // entry only to move it. Slots 0 .. heap.cur_size - 1 are valid.
    std::vector<uint32_t> slot_counts;
    // Every entry of the heap, living or dying.
    boost::unordered_flat_set<heap_entry*, sorted_set_entry_hash, sorted_set_entry_eq> hash_tbl;
    int n_living_entry = 0;

    // Entry storage: stable addresses, recycled through `free_entries`.
    std::deque<heap_entry> pool;
    std::vector<heap_entry*> free_entries;
};

// The set's heap slots as minheap_sift moves them: a node is an entry with
// the count kept for its slot, and a node equal to its parent stays below it
// (minheap.h). Holds the storage's addresses: made afresh for each operation.
struct sorted_set_slots {
    struct item {
        heap_entry* e = nullptr;
        uint32_t count = 0;
    };
    using key = uint32_t;

    explicit sorted_set_slots(sorted_set& set) noexcept
        : s(&set), nodes(set.heap.nodes.data()), counts(set.slot_counts.data()) {}

    minheap& heap() const noexcept { return s->heap; }
    key key_at(unsigned slot) const noexcept { return counts[slot]; }
    static key key_of(const item& x) noexcept { return x.count; }
    static bool less(key a, key b) noexcept { return a < b; }
    item at(unsigned slot) const noexcept { return {static_cast<heap_entry*>(nodes[slot]), counts[slot]}; }
    void place(unsigned slot, const item& x) const noexcept {
        nodes[slot] = x.e;
        counts[slot] = x.count;
        x.e->index = static_cast<int>(slot);
    }
    // Grows both arrays to hold the slot; false (and the set's contents
    // unchanged) when that cannot be had.
    bool make_room(unsigned slot) noexcept {
        return (slot < s->heap.nodes.size() && slot < s->slot_counts.size()) || grow(slot);
    }

private:
    bool grow(unsigned slot) noexcept;

    sorted_set* s;
    void** nodes;
    uint32_t* counts;
};

// Results of sorted_set_insert_and_record_popped_back.
enum : int {
    kSortedSetAlreadyMember = -1,
    kSortedSetRefused = 0,
    kSortedSetInserted = 1,
    kSortedSetInsertedEvicting = 2,
    kSortedSetRevived = 3,
};

// A new empty set of capacity set_size (at least 1).
std::unique_ptr<sorted_set> sorted_set_new(int set_size);

// Derived values of an entry.
inline uint32_t sorted_set_entry_get_count(const heap_entry* e) noexcept {
    return e->key == 0 ? 0 : e->key - 1;
}
inline bool sorted_set_entry_dying(const heap_entry* e) noexcept { return e->key == 0; }

// The entry of the tag, living or dying, or null.
inline heap_entry* sorted_set_find_entry(const sorted_set& s, const tag_key_view& tag) noexcept {
    auto it = s.hash_tbl.find(tag);
    return it == s.hash_tbl.end() ? nullptr : *it;
}

// 1 inserted, 0 refused (full, and the minimum count is >= cnt). The tag must
// not be in the set. May throw std::bad_alloc (nothing changes then).
// `hashes`, when given, are fnv1a_hash3 of the tag (else they are computed).
int sorted_set_insert(sorted_set& s, const tag_key_view& tag, uint32_t cnt, int cell_id,
                      const fnv1a_triple* hashes = nullptr);

// -1 the tag is already a living member (nothing changes); 0 refused: full and
// the minimum count is >= cnt; 1 inserted, nobody living evicted (writes -1 to
// popped_user_data when a dying root made room); 2 inserted, a living member
// evicted (its cell id goes to popped_user_data); 3 a dying entry of the tag
// was revived in place with cnt and cell_id (never evicts, never compares).
// May throw std::bad_alloc (nothing changes then). `hashes` as for sorted_set_insert.
int sorted_set_insert_and_record_popped_back(sorted_set& s, const tag_key_view& tag, uint32_t cnt,
                                             int cell_id, int* popped_user_data,
                                             const fnv1a_triple* hashes = nullptr);

// The same for a tag whose entry (null, living or dying: what
// sorted_set_find_entry gives) the caller has looked up. `placed`, when
// given, receives the tag's entry when it was inserted or revived.
int sorted_set_insert_found_and_record_popped_back(sorted_set& s, heap_entry* found, const tag_key_view& tag,
                                                   uint32_t cnt, int cell_id, int* popped_user_data,
                                                   const fnv1a_triple* hashes, heap_entry** placed);

// Rebuilding a set in place, as a merge does:
// - sorted_set_reserve_for_rebuild makes room for a rebuild of `inserts`
//   insertions, each of which may evict an entry (entries, heap slots and
//   table capacity; nothing ever shrinks). Throws std::bad_alloc, and the
//   set keeps its contents then.
// - sorted_set_empty_for_rebuild releases the dying entries and takes the
//   living ones out of the heap and the table, keeping their keys, cell ids
//   and hashes;
// - sorted_set_reinsert puts such an entry back with a new count, as
//   sorted_set_insert would place a newcomer, and
//   sorted_set_insert_key_and_record_popped_back inserts a newcomer whose
//   key is already made (`key` is taken, moved from, only when the tag is
//   placed).
// After the reservation none of them allocates or fails, and the set fills
// exactly as a fresh set would.
void sorted_set_reserve_for_rebuild(sorted_set& s, int inserts);
void sorted_set_empty_for_rebuild(sorted_set& s) noexcept;
void sorted_set_reinsert(sorted_set& s, heap_entry* e, uint32_t cnt) noexcept;
int sorted_set_insert_key_and_record_popped_back(sorted_set& s, stored_key& key, uint32_t cnt, int cell_id,
                                                 int* popped_user_data, const fnv1a_triple& hashes);

// Removes the minimum entry: its count, or 0 when the set is empty. Writes
// the removed entry's cell id (-1 when it was dying); writes nothing when
// the set is empty.
uint32_t sorted_set_pop_and_record_popped_back(sorted_set& s, int* popped_cell_id) noexcept;

// Raises a living member's count by `count` (saturating): 0, or -1 (nothing
// changes) when the tag has no entry or a dying one.
int sorted_set_incrby(sorted_set& s, const tag_key_view& tag, uint32_t count) noexcept;
// Moves an entry whose count rose down to its place (the heap's downward sift).
void sorted_set_entry_sink(sorted_set& s, heap_entry* e) noexcept;

// The same for an entry already at hand.
inline void sorted_set_entry_incrby(sorted_set& s, heap_entry* e, uint32_t count) noexcept {
    const uint32_t room = 0xFFFFFFFFu - e->key;
    e->key += count < room ? count : room;
    // A count that rose never passes its parent (which was no greater before),
    // so the entry can only sink; most often it stays where it is, which the
    // first step of the sift, inline here, settles.
    assert(e->index >= 0 && e->index < s.heap.cur_size && s.heap.nodes[size_t(e->index)] == e);
    const unsigned i = static_cast<unsigned>(e->index);
    const uint32_t mine = sorted_set_entry_get_count(e);
    s.slot_counts[i] = mine;
    const sorted_set_slots slots(s);
    unsigned child;
    if (minheap_sift::must_sink(slots, i, mine, static_cast<unsigned>(s.heap.cur_size), child))
        sorted_set_entry_sink(s, e);
}

// Count and cell id of a living member; 0 and -1 otherwise.
uint32_t sorted_set_get_count(const sorted_set& s, const tag_key_view& tag) noexcept;
int sorted_set_get_cell_id(const sorted_set& s, const tag_key_view& tag) noexcept;
// Count at the heap's root (0 when it is dying or the heap is empty).
inline uint32_t sorted_set_get_min_count(const sorted_set& s) noexcept {
    return s.heap.cur_size <= 0 ? 0 : s.slot_counts[0];
}
inline int sorted_set_cardinality(const sorted_set& s) noexcept { return s.n_living_entry; }
// True when every slot is taken (dying entries occupy theirs).
inline bool sorted_set_check_is_full(const sorted_set& s) noexcept { return s.heap.cur_size >= s.heap.max_size; }
// Whether sorted_set_insert_and_record_popped_back places a tag that is not a
// living member, given its entry (dying) or null, and the count it would get.
inline bool sorted_set_would_take(const sorted_set& s, const heap_entry* found, uint32_t cnt) noexcept {
    return found != nullptr || !sorted_set_check_is_full(s) || sorted_set_get_min_count(s) < cnt;
}
// The set's own copy of a living member's key (borrowed), or null.
const stored_key* sorted_set_get_true_pst_tag(const sorted_set& s, const tag_key_view& tag) noexcept;

// Living members, highest count first; among equal counts, lower cell id first.
std::vector<sorted_set_member> sorted_set_dump(const sorted_set& s);
// The entries of the living members in the same order, for an owner that
// moves their keys elsewhere.
std::vector<heap_entry*> sorted_set_living_entries(sorted_set& s);
// A set of the same capacity holding the living members only.
std::unique_ptr<sorted_set> sorted_set_copy(const sorted_set& s);
// Every entry becomes dying; nothing is freed or moved.
void sorted_set_reset(sorted_set& s) noexcept;

}  // namespace tx
